/*
 * Checks the state a core builds when it starts and how later changes to settings are kept. At
 * start it reads settings and rules from the folder of the database, sets up the download
 * semaphore and the process-wide rate limiter, and rebuilds its task list from the stored rows,
 * corrected by what lies on disk. Most tests therefore prepare files and rows first, call start(),
 * and then compare the core's answers with the database or the files. Writes to the database are
 * queued, so a test waits for the store before it reads rows or starts a second core on them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "core_fixture.hpp"
#include "mivo/rate_limiter.hpp"
#include "mivo/rules.hpp"
#include "mivo/time.hpp"

namespace core_test {
namespace {

using mivo::AppSettings;
using mivo::TaskSpec;

class StartupTest : public CoreTest {};

TEST_F(StartupTest, creates_its_folders_and_takes_the_settings_beside_the_database) {
  AppSettings settings;
  settings.concurrent_limit = 2;
  settings.bandwidth_limit = 4;
  settings.download_fail_retries = 7;
  write_settings(settings);

  mivo::CoreConfig c = config();
  // The data folder is moved away from the database while the settings stay beside the database.
  // Were they looked up in the data folder, the core would come up with defaults and the checks
  // below would fail.
  c.data_dir = (sandbox().path() / "elsewhere" / "data").string();
  mivo::Core& core = start(c);

  EXPECT_TRUE(fs::is_directory(sandbox().path() / "elsewhere" / "data"));
  // Both levels are checked because both had to be created, and the comparison is exact: any group
  // or other bit on the parent fails as well.
  for (const char* made : {"elsewhere", "elsewhere/data"}) {
    EXPECT_EQ(fs::status(sandbox().path() / made).permissions() & fs::perms::all, fs::perms::owner_all)
        << made << " holds thumbnails and downloads: owner-only";
  }
  EXPECT_EQ(core.get_settings(), settings);
  EXPECT_EQ(core.download_sema()->total(), 2u);
  EXPECT_EQ(core.retry_count(), 7u);
  ASSERT_NE(mivo::global_limiter(), nullptr);
  // The setting counts in units of a million per second: 4 becomes a rate of 4,000,000.
  EXPECT_EQ(mivo::global_limiter()->rate(), 4'000'000u);
  ASSERT_TRUE(mivo::core_handle().has_value());
  EXPECT_EQ(mivo::core_handle()->config().db_path, db_path()) << "the process-wide slot holds this core";
  // No download folder is set, so the data folder stands in for it.
  EXPECT_EQ(core.effective_download_dir(), c.data_dir);
}

TEST_F(StartupTest, a_missing_database_folder_is_created_and_zero_concurrency_gives_one_permit) {
  AppSettings settings;
  settings.concurrent_limit = 0;
  mivo::CoreConfig c = config();
  c.db_path = (sandbox().path() / "deep" / "er" / "mivo.db").string();
  mivo::Core& core = start(c);
  EXPECT_TRUE(fs::is_directory(sandbox().path() / "deep" / "er"));
  ASSERT_TRUE(core.update_settings(settings));
  // A limit of 0 is raised to one permit; a semaphore without permits would leave each download
  // waiting for ever.
  EXPECT_EQ(core.download_sema()->total(), 1u);
  EXPECT_EQ(mivo::global_limiter(), nullptr) << "bandwidthLimit 0 means no limiter";
}

TEST_F(StartupTest, reload_applies_the_status_kind_and_window_rules) {
  AppSettings settings;
  settings.auto_remove_completed_days = 3;
  settings.m3u8_ad_auto_cut = true;
  write_settings(settings);
  // Taken once, so that the ages of the rows and the expected completion times below are worked
  // out from the same second.
  const std::int64_t now = mivo::unix_now();
  const std::string job = mivo::stored_spec_json(TaskSpec(TaskSpec::Custom{"{\"files\":[]}"}), nullptr);
  // The number is the stored progress, followed by the file path and a time in seconds. With a
  // window of three days, the row completed two days ago (2 * 86400 seconds) is loaded and the one
  // from four days ago is not.
  seed({
      {"url-pending", url_spec_json("https://v/a.m3u8"), "Pending", 0.2, std::nullopt, now},
      {"url-running", url_spec_json("https://v/page"), "Running", 0.3, std::nullopt, now},
      {"url-stopped", url_spec_json("https://v/b.m3u8?x=1"), "Stopped", 0.4, std::nullopt, now},
      {"url-failed", url_spec_json("https://v/c"), "Failed", 0.5, std::nullopt, now},
      {"job-pending", job, "Pending", 0.0, std::nullopt, now},
      {"job-running", job, "Running", 0.0, std::nullopt, now},
      {"done-recent", url_spec_json("https://v/d"), "Completed", 1.0, "/out/d.mp4", now - 2 * 86400},
      {"done-old", url_spec_json("https://v/e"), "Completed", 1.0, "/out/e.mp4", now - 4 * 86400},
      {"no-url", R"({"kind":"Url","headers_json":null,"meta_json":null})", "Stopped", 0.0, std::nullopt, now},
      {"bad-json", "{not json", "Stopped", 0.0, std::nullopt, now},
      {"bad-kind", R"({"kind":"Torrent","url":"x"})", "Stopped", 0.0, std::nullopt, now},
  });
  mivo::Core& core = start();

  struct Want {
    std::string status;
    std::string kind;
  };
  // Eight of the eleven rows come back; done-old, bad-json and bad-kind are left out. Pending and
  // Running turn into Stopped, while Stopped, Failed and Completed stay. The kind follows the URL:
  // a path ending in .m3u8 gives m3u8 even with a query behind it, other URLs and a missing one
  // give ytdlp.
  const std::map<std::string, Want> want = {
      {"url-pending", {"Stopped", "m3u8"}},    {"url-running", {"Stopped", "ytdlp"}},
      {"url-stopped", {"Stopped", "m3u8"}},    {"url-failed", {"Failed", "ytdlp"}},
      {"job-pending", {"Stopped", "Custom"}},  {"job-running", {"Stopped", "Custom"}},
      {"done-recent", {"Completed", "ytdlp"}}, {"no-url", {"Stopped", "ytdlp"}},
  };
  std::map<std::string, Want> got;
  for (const auto& summary : core.list_tasks()) {
    auto view = core.get_task(summary.task_id);
    ASSERT_TRUE(view.has_value());
    got[summary.task_id] = {view->status, view->kind};
    EXPECT_TRUE(view->ad_cut) << "fresh ad state takes m3u8AdAutoCut";
    EXPECT_FALSE(view->ad_locked);
  }
  // Equal sizes together with the lookups below prove that the two sets of ids are the same. A
  // missing id would be added empty by operator[] and then fail on its status.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [id, w] : want) {
    EXPECT_EQ(got[id].status, w.status) << id;
    EXPECT_EQ(got[id].kind, w.kind) << id;
  }
  EXPECT_EQ(core.get_task("done-recent")->completed_at, now - 2 * 86400);
  EXPECT_EQ(core.get_task("done-recent")->file_path, "/out/d.mp4");
  // The row does carry a time, but a completion time is reported for completed tasks, not for a
  // failed one.
  EXPECT_EQ(core.get_task("url-failed")->completed_at, std::nullopt);
  // A Url spec without its URL yields an empty string, whereas a Custom job has no URL at all.
  EXPECT_EQ(core.get_task("no-url")->url, "");
  EXPECT_EQ(core.get_task("job-pending")->url, std::nullopt);
  EXPECT_EQ(core.get_task("url-stopped")->progress, 0.4);
  EXPECT_TRUE(queued_events().empty()) << "the reload sends no event";

  flush_store();
  // Ordered by id the rows are bad-json, done-old and url-pending. The last is Stopped in memory
  // but still Pending here, so the change of status belongs to the reload alone.
  EXPECT_EQ(rows("SELECT status FROM tasks WHERE id IN ('url-pending','bad-json','done-old') ORDER BY id", 1),
            (std::vector<std::vector<std::string>>{{"Stopped"}, {"Completed"}, {"Pending"}}))
      << "nothing is written back; skipped and aged rows stay";
}

TEST_F(StartupTest, reload_without_retention_window_takes_every_completed_task) {
  AppSettings settings;
  settings.auto_remove_completed_days = 0;
  write_settings(settings);
  // The time 1000 lies a few minutes after the start of 1970, older than any window in days. A
  // setting of 0 must mean that no age limit applies, not that completed tasks are dropped at
  // once.
  seed({{"ancient", url_spec_json("https://v/x"), "Completed", 1.0, std::nullopt, 1000}});
  mivo::Core& core = start();
  ASSERT_TRUE(core.get_task("ancient").has_value());
  EXPECT_EQ(core.get_task("ancient")->completed_at, 1000);
}

TEST_F(StartupTest, reload_measures_a_stopped_hls_task_from_its_work_folder) {
  const fs::path out = sandbox().path() / "videos";
  const std::string meta = R"({"name":"clip","output_dir":")" + out.string() + R"(","page_url":"https://p/"})";
  // Ten segments, five of them finished. Finished segments account for up to 0.9 of the progress,
  // so 5 / 10 * 0.9 gives the 0.45 expected below, and 1 / 4 * 0.9 gives 0.225 for the second
  // folder.
  write_work_folder(out, "clip", 10, 5);
  // The meta of hls-default-dir names no output folder, so its work folder is looked for in the
  // data folder.
  const fs::path default_dir = data_dir();
  write_work_folder(default_dir, "other", 4, 1);
  // The row "page" shares its meta with "hls" and so points at the same work folder, yet must keep
  // its stored 0.7. The last two rows carry the given name in two places: beside the spec as
  // display_name, or inside the meta as title.
  seed({
      {"hls", url_spec_json("https://v/a.m3u8", meta), "Failed", 0.8, std::nullopt, 1},
      {"hls-default-dir", url_spec_json("https://v/b.m3u8", R"({"name":"other"})"), "Running", 0.0, std::nullopt, 1},
      {"hls-no-folder", url_spec_json("https://v/c.m3u8", R"({"name":"none"})"), "Stopped", 0.6, std::nullopt, 1},
      {"page", url_spec_json("https://v/page", meta), "Stopped", 0.7, std::nullopt, 1},
      {"named",
       R"({"display_name":"My: clip","headers_json":null,"kind":"Url","meta_json":"{\"name\":\"My_ clip (2)\"}","url":"https://v/d.m3u8"})",
       "Stopped", 0.0, std::nullopt, 1},
      {"titled", url_spec_json("https://v/e.m3u8", R"m({"name":"My_ clip (3)","title":"My: clip"})m"), "Stopped", 0.0,
       std::nullopt, 1},
  });
  mivo::Core& core = start();
  EXPECT_DOUBLE_EQ(core.get_task("hls")->progress, 0.45) << "replaces a higher stored progress";
  EXPECT_EQ(core.get_task("hls")->name, std::nullopt) << "the meta's name names the output, not the task";
  EXPECT_EQ(core.get_task("named")->name, "My: clip") << "the name it was given, stored beside the spec before";
  EXPECT_EQ(core.get_task("titled")->name, "My: clip") << "the name it was given, its meta's title";
  EXPECT_EQ(core.get_task("hls")->page_url, "https://p/");
  EXPECT_DOUBLE_EQ(core.get_task("hls-default-dir")->progress, 0.225);
  // The card's bytes are the finished segments' (two bytes each here).
  EXPECT_EQ(core.get_task("hls")->downloaded, 10u);
  // One finished segment of two bytes.
  EXPECT_EQ(core.get_task("hls-default-dir")->downloaded, 2u);
  EXPECT_EQ(core.get_task("hls-no-folder")->downloaded, 0u);
  EXPECT_DOUBLE_EQ(core.get_task("hls-no-folder")->progress, 0.6);
  EXPECT_DOUBLE_EQ(core.get_task("page")->progress, 0.7) << "only m3u8 tasks are measured";
}

// A task is shown after a restart under the title it was given: when it
// was registered (the stream's, the browser's) or later (yt-dlp's, the
// server's file name); one that never had a name has none, and its card
// is titled by its URL.
TEST_F(StartupTest, a_task_keeps_the_title_it_was_given_across_a_restart) {
  mivo::Core& core = start();
  // Registered without a name; it gets one through update_task_meta below, while "stream" brings
  // its name along at registration.
  core.register_download_task({.id = "page", .kind = "ytdlp", .url = "http://127.0.0.1/watch.html"});
  core.register_download_task({.id = "stream",
                               .kind = "m3u8",
                               .url = "https://v/hls/index.m3u8",
                               .name = "Night Market",
                               .meta_json = R"m({"name":"Night Market (2)","output_dir":"/videos"})m"});
  // A meta text that is not JSON must neither stop the registration nor keep the task from coming
  // back after the restart.
  core.register_download_task(
      {.id = "nameless", .kind = "ytdlp", .url = "http://127.0.0.1/7731", .meta_json = "not json"});
  core.notify_task_started("page");
  core.update_task_meta("page", "Harbour Lights Tour", std::nullopt, 4096);
  // An update without a name, here with a thumbnail and a size of 0, must not invent one.
  core.update_task_meta("nameless", std::nullopt, "/thumb.png", 0);
  core.stop_task("page");
  // The next core learns of these tasks from the database alone, so the queued writes must have
  // landed before it starts.
  ASSERT_TRUE(core.wait_for_store(10s));

  mivo::Core& next = start();  // the next launch
  EXPECT_EQ(next.get_task("page")->name, "Harbour Lights Tour");
  EXPECT_EQ(next.get_task("stream")->name, "Night Market");
  EXPECT_EQ(next.get_task("nameless")->name, std::nullopt);
  // The output name and folder stay the run's.
  EXPECT_EQ(next.task_output_target("stream"), std::make_pair(std::string("Night Market (2)"), std::string("/videos")));
  EXPECT_EQ(next.get_task("page")->size, 4096u);
}

TEST_F(StartupTest, the_task_list_answers_in_the_order_the_tasks_were_added_also_after_a_restart) {
  // The ids are in no alphabetical order, so a list kept or read back sorted by id would fail.
  const std::vector<std::string> added = {"kiwi", "apple", "mango",  "fig",  "cherry", "date",
                                          "lime", "plum",  "banana", "pear", "grape",  "melon"};
  // Collects the ids exactly as listed; sorting them here would defeat the test.
  auto listed = [](const mivo::Core& core) {
    std::vector<std::string> ids;
    for (const auto& summary : core.list_tasks()) ids.push_back(summary.task_id);
    return ids;
  };
  mivo::Core& core = start();
  for (const auto& id : added)
    core.register_download_task({.id = id, .kind = "ytdlp", .url = "http://127.0.0.1/" + id});
  EXPECT_EQ(listed(core), added);
  ASSERT_TRUE(core.wait_for_store(10s));

  mivo::Core& next = start();  // the next launch
  EXPECT_EQ(listed(next), added);
}

TEST_F(StartupTest, an_unopenable_database_gives_an_empty_registry_at_once) {
  // A file where the database's folder should be: the worker cannot open it.
  sandbox().write("blocker", "x");
  mivo::CoreConfig c = config();
  // The parent of the database path is a regular file, so the folder can neither exist nor be
  // created.
  c.db_path = (sandbox().path() / "blocker" / "mivo.db").string();
  const auto before = std::chrono::steady_clock::now();
  mivo::Core& core = start(c, fast_timeouts());
  EXPECT_TRUE(core.list_tasks().empty());
  // The bound tells an early end from a full wait: a worker that fails to open the database closes
  // its reply, and start() need not sit out the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s) << "the closed reply ends the wait early";
  EXPECT_FALSE(core.store(mivo::DbMsg::DeleteTask{"x"})) << "later messages are dropped by the sender";
}

TEST_F(StartupTest, update_settings_saves_before_it_swaps_semaphore_limiter_and_record) {
  mivo::Core& core = start();
  const auto first = core.download_sema();
  EXPECT_EQ(first->total(), 3u);

  // Starts from the current settings and changes the language alone, so a new semaphore could not
  // be explained by a changed limit.
  AppSettings same_limit = core.get_settings();
  same_limit.locale = "de";
  ASSERT_TRUE(core.update_settings(same_limit));
  // Compares the pointers, so an equal but newly made semaphore would fail. Replacing it
  // needlessly would forget the permits that running downloads hold.
  EXPECT_EQ(core.download_sema(), first) << "an unchanged limit keeps the semaphore and its permits";
  EXPECT_EQ(mivo::load_settings(data_dir()).locale, "de");

  // Keeps one permit of the old semaphore to the end of the test. The old one then shows 3 - 1 = 2
  // available, while its successor starts with 5.
  auto held = first->acquire();
  AppSettings bigger = core.get_settings();
  bigger.concurrent_limit = 5;
  bigger.bandwidth_limit = 2;
  ASSERT_TRUE(core.update_settings(bigger));
  EXPECT_NE(core.download_sema(), first);
  EXPECT_EQ(core.download_sema()->total(), 5u);
  EXPECT_EQ(core.download_sema()->available(), 5u) << "a permit of the old semaphore does not count";
  EXPECT_EQ(first->available(), 2u);
  ASSERT_NE(mivo::global_limiter(), nullptr);
  EXPECT_EQ(mivo::global_limiter()->rate(), 2'000'000u);

  // A save that fails changes nothing at all.
  const auto current = core.download_sema();
  // A folder now has the name of the temporary file that the save writes first, so that write
  // fails. The entry inside it keeps a plain remove from clearing the folder away.
  fs::create_directories(data_dir() / "settings.json.tmp" / "blocked");
  // The refused settings would replace the semaphore and switch the limiter off, so a change
  // applied before the save would show in one of the checks below.
  AppSettings refused = core.get_settings();
  refused.concurrent_limit = 9;
  refused.bandwidth_limit = 0;
  auto result = core.update_settings(refused);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("write settings.json.tmp: ")) << result.error();
  EXPECT_EQ(core.get_settings(), bigger);
  EXPECT_EQ(core.download_sema(), current);
  ASSERT_NE(mivo::global_limiter(), nullptr);
  EXPECT_EQ(mivo::global_limiter()->rate(), 2'000'000u);
}

TEST_F(StartupTest, trusted_sites_match_exactly_and_are_saved_once) {
  mivo::Core& core = start();
  ASSERT_TRUE(core.add_trusted_site("video.example"));
  // Adding a known site again succeeds but leaves a single entry, in memory and on disk.
  ASSERT_TRUE(core.add_trusted_site("video.example"));
  EXPECT_EQ(core.get_settings().trusted_sites, std::vector<std::string>{"video.example"});
  EXPECT_EQ(mivo::load_settings(data_dir()).trusted_sites, std::vector<std::string>{"video.example"});
  EXPECT_TRUE(core.is_trusted_site("video.example"));
  // Letter case and subdomains count: trusting a host does not extend to www in front of it.
  EXPECT_FALSE(core.is_trusted_site("Video.example"));
  EXPECT_FALSE(core.is_trusted_site("www.video.example"));
}

TEST_F(StartupTest, trusted_sites_added_at_the_same_time_are_all_kept) {
  mivo::Core& core = start();
  std::vector<std::string> sites;
  for (int i = 0; i < 12; ++i) sites.push_back("site" + std::to_string(i) + ".example");
  std::vector<std::thread> adders;
  // Each call reads the list, appends a site and saves the whole. If two calls overlapped, the
  // later save would drop the other's site, so the core has to run them one after another.
  for (const auto& site : sites) {
    adders.emplace_back([&core, site] { EXPECT_TRUE(core.add_trusted_site(site)); });
  }
  for (auto& adder : adders) adder.join();

  auto in_memory = core.get_settings().trusted_sites;
  auto on_disk = mivo::load_settings(data_dir()).trusted_sites;
  // The order of the entries depends on which thread came first, so the three lists are sorted
  // before they are compared.
  std::sort(in_memory.begin(), in_memory.end());
  std::sort(on_disk.begin(), on_disk.end());
  std::sort(sites.begin(), sites.end());
  EXPECT_EQ(in_memory, sites);
  EXPECT_EQ(on_disk, sites);
}

TEST_F(StartupTest, effective_download_dir_prefers_the_setting) {
  mivo::Core& core = start();
  EXPECT_EQ(core.effective_download_dir(), data_dir().string());
  AppSettings s = core.get_settings();
  // The folder does not exist; the setting is returned as it stands, without a fallback to the
  // data folder.
  s.download_dir = "/not/there";
  ASSERT_TRUE(core.update_settings(s));
  EXPECT_EQ(core.effective_download_dir(), "/not/there");
}

TEST_F(StartupTest, a_database_path_without_folder_uses_defaults_and_saves_nothing) {
  mivo::CoreConfig c = config();
  // An empty path has no folder to keep files in, so settings live in memory for this run.
  c.db_path = "";
  mivo::Core& core = start(c);
  EXPECT_EQ(core.get_settings(), AppSettings{});
  EXPECT_EQ(core.download_sema()->total(), 3u);
  AppSettings s;
  s.locale = "fr";
  // The update succeeds although nothing can be saved, and the new value is in force. Saving rules
  // differs: it reports the missing folder as an error.
  ASSERT_TRUE(core.update_settings(s));
  EXPECT_EQ(core.get_settings().locale, "fr");
  EXPECT_FALSE(core.save_user_rules({}).has_value());
  EXPECT_EQ(core.save_user_rules({}).error(), "no data directory");
  EXPECT_TRUE(core.get_user_rules().empty());
  EXPECT_EQ(core.get_merged_rules(), mivo::default_rules());
}

TEST_F(StartupTest, a_bare_database_name_keeps_its_files_in_the_working_directory) {
  const fs::path work = sandbox().path() / "cwd";
  fs::create_directories(work);
  // The working directory belongs to the whole process. The destructor of Restore puts it back
  // even when an ASSERT leaves the test early; otherwise later tests would run inside this
  // sandbox.
  const fs::path previous = fs::current_path();
  fs::current_path(work);
  struct Restore {
    fs::path dir;
    ~Restore() { fs::current_path(dir); }
  } restore{previous};

  AppSettings stored;
  stored.concurrent_limit = 5;
  // Written before start(), into the folder that is now the working directory, because the
  // settings are read while the core starts.
  ASSERT_TRUE(mivo::save_settings(work, stored));
  mivo::CoreConfig c = config();
  c.db_path = "mivo.db";
  mivo::Core& core = start(c);
  EXPECT_EQ(core.get_settings(), stored) << "the settings beside the bare name are read";
  EXPECT_EQ(core.download_sema()->total(), 5u);

  AppSettings changed = stored;
  changed.locale = "fr";
  ASSERT_TRUE(core.update_settings(changed));
  EXPECT_EQ(mivo::load_settings(work), changed) << "and written back there";
  ASSERT_TRUE(core.save_user_rules({}));
  EXPECT_TRUE(fs::exists(work / "rules.json"));
}

// Keeps the permission bits and drops the file type; the special bits such as setuid stay in the
// mask, so they would fail a comparison with 0700 or 0600 too.
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all); }

TEST_F(StartupTest, damaged_settings_and_rules_files_are_kept_and_the_user_told_once) {
  fs::create_directories(data_dir());
  // Breaks off after a comma, so it is not valid JSON. The rules text below does parse, but its
  // entry holds no more than an id and a domain and is treated as damaged as well.
  const std::string settings_text = R"({"downloadDir": "/home/u/Videos", "trustedSites": ["a.test"], )";
  const std::string rules_text = R"([{"id": "user-1", "domain": "v.test"}])";
  std::ofstream(data_dir() / "settings.json") << settings_text;
  std::ofstream(data_dir() / "rules.json") << rules_text;
  mivo::Core& core = start();

  EXPECT_EQ(core.get_settings(), AppSettings{});
  // The user's rules are empty, so these three are the built-in ones: a damaged file does not take
  // them away.
  EXPECT_EQ(core.get_merged_rules().size(), 3u);
  EXPECT_TRUE(core.get_user_rules().empty());
  EXPECT_EQ(mivo_test::Sandbox::read(data_dir() / "settings.json.damaged"), settings_text);
  EXPECT_EQ(mivo_test::Sandbox::read(data_dir() / "rules.json.damaged"), rules_text);
  // Other events may be queued too, so the notices are picked out. Comparing the whole list then
  // proves one notice for each file, the settings first, each naming the kept copy.
  std::vector<std::string> notices;
  for (const auto& e : events_until_quiet()) {
    if (e.find("StorageNotice") != std::string::npos) notices.push_back(e);
  }
  EXPECT_EQ(notices, (std::vector<std::string>{R"({"type":"StorageNotice","kind":"settings_damaged","detail":")" +
                                                   (data_dir() / "settings.json.damaged").string() + R"("})",
                                               R"({"type":"StorageNotice","kind":"rules_damaged","detail":")" +
                                                   (data_dir() / "rules.json.damaged").string() + R"("})"}));

  // The next change writes a new file and leaves the kept one alone.
  AppSettings next;
  // Changed from the default so that the last check can tell a newly written file from defaults
  // used for lack of one.
  next.concurrent_limit = 5;
  ASSERT_TRUE(core.update_settings(next));
  ASSERT_TRUE(core.save_user_rules({}));
  EXPECT_EQ(mivo_test::Sandbox::read(data_dir() / "settings.json.damaged"), settings_text);
  EXPECT_EQ(mivo_test::Sandbox::read(data_dir() / "rules.json.damaged"), rules_text);
  EXPECT_EQ(mivo::load_settings(data_dir()).concurrent_limit, 5u);
}

TEST_F(StartupTest, the_data_folder_and_the_settings_and_rules_files_are_owner_only) {
  // As an earlier version left them: a folder 0755, files 0644.
  fs::create_directories(data_dir());
  // Set explicitly, since the umask of the test run would otherwise decide the modes; start() has
  // to tighten all three.
  fs::permissions(data_dir(), fs::perms(0755));
  std::ofstream(data_dir() / "rules.json") << "[]";
  std::ofstream(data_dir() / "settings.json") << "{}";
  fs::permissions(data_dir() / "rules.json", fs::perms(0644));
  fs::permissions(data_dir() / "settings.json", fs::perms(0644));
  mivo::Core& core = start();
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "rules.json"), 0600u);
  EXPECT_EQ(mode_of(data_dir() / "settings.json"), 0600u);

  // Files written new, whatever the umask.
  const mode_t old_mask = ::umask(022);
  // The old files are removed so that their corrected modes cannot be carried over. Under a umask
  // of 022 a file created in the ordinary way would come out as 0644, so 0600 has to be asked for
  // by the saving code.
  fs::remove(data_dir() / "rules.json");
  fs::remove(data_dir() / "settings.json");
  // The save goes through this temporary name. Reusing the leftover as it is would carry its 0644
  // over to the settings file.
  std::ofstream(data_dir() / "settings.json.tmp") << "left by a crash";
  fs::permissions(data_dir() / "settings.json.tmp", fs::perms(0644));
  ASSERT_TRUE(core.update_settings(AppSettings{}));
  ASSERT_TRUE(core.save_user_rules({}));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(data_dir() / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(data_dir() / "rules.json"), 0600u);
}

TEST_F(StartupTest, an_hls_download_that_finished_without_its_record_is_recorded_at_the_next_start) {
  const fs::path out = sandbox().path() / "out";
  auto meta = [&](const char* name) {
    return std::string(R"({"name":")") + name + R"(","output_dir":")" + out.string() + R"("})";
  };
  // Both rows still say Pending, as if the core had ended before it could store the result. What
  // is on disk decides: a finished file without a work folder means complete.
  seed({{"done", url_spec_json("https://v/done.m3u8", meta("done")), "Pending", 0.4, std::nullopt, 1},
        {"merging", url_spec_json("https://v/merging.m3u8", meta("merging")), "Pending", 0.4, std::nullopt, 1}});
  sandbox().write("out/done.mp4", "video");
  // Killed between the file's move into place and the removal of its work folder.
  sandbox().write("out/merging.mp4", "video");
  // All four segments are finished and the video is in place, but the work folder is still there,
  // so the task is not taken as done.
  write_work_folder(out, "merging", 4, 4);
  mivo::Core& core = start();

  auto done = core.get_task("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "Completed");
  EXPECT_EQ(done->file_path, (out / "done.mp4").string());
  // The size is that of the file found, the five bytes of "video".
  EXPECT_EQ(done->size, 5u);
  EXPECT_EQ(core.get_task("merging")->status, "Stopped") << "its work folder still says it is not done";
  flush_store();
  // Unlike the change from Pending to Stopped, this correction is written back to the database.
  EXPECT_EQ(rows("SELECT status, file_path FROM tasks WHERE id = 'done'", 2),
            (std::vector<std::vector<std::string>>{{"Completed", (out / "done.mp4").string()}}));
  // One history row in the whole table: the download enters the history now, and "merging" does
  // not.
  EXPECT_EQ(rows("SELECT task_id, path, size FROM history", 3),
            (std::vector<std::vector<std::string>>{{"done", (out / "done.mp4").string(), "5"}}));
}

TEST_F(StartupTest, an_hls_download_whose_file_was_recorded_is_complete_whatever_is_left_of_its_work_folder) {
  const fs::path out = sandbox().path() / "out";
  auto meta = [&](const char* name) {
    return std::string(R"({"name":")") + name + R"(","output_dir":")" + out.string() + R"("})";
  };
  // The engine stored the file's path with its task, then was killed while
  // it removed the work folder.
  seed(
      {{"recorded", url_spec_json("https://v/clip.m3u8", meta("clip")), "Running", 0.9, (out / "clip.mp4").string(), 1},
       {"gone", url_spec_json("https://v/gone.m3u8", meta("gone")), "Stopped", 0.9, (out / "gone.mp4").string(), 1}});
  sandbox().write("out/clip.mp4", "video");
  // One of four segments is left, which by itself would look like a download barely begun.
  write_work_folder(out, "clip", 4, 1);
  mivo::Core& core = start();

  auto recorded = core.get_task("recorded");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->status, "Completed");
  EXPECT_EQ(recorded->file_path, (out / "clip.mp4").string());
  EXPECT_EQ(recorded->size, 5u);
  // The stored path is believed only together with the file it names.
  EXPECT_EQ(core.get_task("gone")->status, "Stopped") << "a recorded file that is not there is no finished download";
  flush_store();
  EXPECT_EQ(rows("SELECT status FROM tasks WHERE id = 'recorded'", 1),
            (std::vector<std::vector<std::string>>{{"Completed"}}));
}

}  // namespace
}  // namespace core_test
