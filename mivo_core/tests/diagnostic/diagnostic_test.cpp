/*
 * Checks how a failed download becomes a diagnostic record: whether the error qualifies, how URLs,
 * messages and headers are stripped of secrets, and how the records are stored, trimmed, listed
 * and written as JSON. The sanitising functions are pure and are tested with tables of input and
 * expected output. The storage tests send messages to a worker thread and read the database back
 * through its path. Because sending does not wait for the write, they go through a helper that
 * waits for the worker before it reads.
 */
#include "mivo/diagnostic.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mivo/json_writer.hpp"
#include "mivo/sqlite.hpp"
#include "mivo/time.hpp"
#include "mivo/uuid.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

using mivo::DbMsg;
using mivo::DiagnosticPack;
using mivo::ErrorDomain;
using mivo::ErrorReport;
using testing::ElementsAre;
namespace error = mivo::error;

// A database worker the test can wait for: every message sent before
// flush() has been applied when it returns.
class Store {
 public:
  // The worker thread takes its own copy of the path and sole ownership of the receiving end, so
  // it refers to nothing inside this object.
  explicit Store(const mivo_test::Sandbox& box) : path_((box.path() / "mivo.db").string()) {
    auto [tx, rx] = mivo::db_channel();
    tx_ = std::move(tx);
    thread_ = std::thread([path = path_, rx = std::move(rx)]() mutable { mivo::run_db_worker(path, std::move(rx)); });
  }
  ~Store() {
    // Replacing the sender gives up the store's end of the channel before the join. In the other
    // order, join would wait for a worker that is itself still waiting for messages on an open
    // channel.
    tx_ = mivo::DbSender();
    thread_.join();
  }
  const mivo::DbSender& tx() const { return tx_; }
  const std::string& path() const { return path_; }
  void flush() const {
    auto [reply, answer] = mivo::one_shot<std::vector<mivo::PersistedTask>>();
    // The loaded tasks are of no interest. The request serves as a marker in the queue: its answer
    // comes after the messages sent earlier have been handled.
    tx_.send(DbMsg::LoadTasks{0, std::move(reply)});
    (void)answer.wait();
  }
  std::vector<DiagnosticPack> packs() const {
    flush();
    return mivo::list_diagnostic_packs(path_);
  }

 private:
  std::string path_;
  mivo::DbSender tx_;
  std::thread thread_;
};

// Starts from a generic report and overrides just the domain and the status, which allows
// combinations such as an Http error without any status.
ErrorReport with_domain(ErrorDomain domain, std::optional<std::uint16_t> status = std::nullopt) {
  ErrorReport r = error::report("m");
  r.domain = domain;
  r.http_status = status;
  return r;
}

// The fields are filled by position, so this list has to follow the order of the struct's members.
// Only the id and the creation time vary, because the storage tests are about identity and age.
DbMsg::InsertDiagnosticPack pack_msg(std::string id, std::int64_t created_at) {
  return {std::move(id), created_at, "a.test",     "https://a.test/", "Network", "Timeout",
          10002,         "m",        std::nullopt, "direct",          "macos",   std::nullopt};
}

std::vector<std::string> ids_of(const std::vector<DiagnosticPack>& packs) {
  std::vector<std::string> ids;
  for (const auto& p : packs) ids.push_back(p.id);
  return ids;
}

// Network and Manifest errors qualify by their domain, but an Http error needs one of the listed
// statuses, such as 403 or 503. A 404, a 500 or an Http error with no status is not recorded, nor
// are local failures such as a full disk.
TEST(Diagnostic, only_site_and_network_failures_qualify) {
  const std::pair<ErrorReport, bool> cases[] = {
      {error::from_message("connect timeout"), true},
      {with_domain(ErrorDomain::Manifest), true},
      {error::http_status(403, "m"), true},
      {error::http_status(429, "m"), true},
      {error::http_status(451, "m"), true},
      {error::http_status(503, "m"), true},
      {error::http_status(404, "m"), false},
      {error::http_status(500, "m"), false},
      {with_domain(ErrorDomain::Http), false},
      {error::from_message("link expired"), false},
      {error::filesystem_no_space("m"), false},
      {error::from_message("content protected"), false},
      {error::plugin_spawn("m"), false},
      {error::from_message("cancelled"), false},
      {error::report("m"), false},
      {with_domain(ErrorDomain::Db), false},
      {with_domain(ErrorDomain::Bridge), false},
  };
  for (const auto& [report, expected] : cases) {
    EXPECT_EQ(mivo::qualifies_for_diagnostic(report), expected) << mivo::json::write(report);
  }
}

TEST(Diagnostic, sanitize_url_keeps_scheme_host_and_path_only) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@Example.COM:8443/a/b?token=1#frag", "https://example.com/a/b"},
      {"http://example.com", "http://example.com/"},
      {"  https://a.test/x y?z", "https://a.test/x%20y"},
      {"https://b\xC3\xBC"
       "cher.de/\xC3\xBC",
       "https://xn--bcher-kva.de/%C3%BC"},
      {"https://[::1]:9/p", "https://[::1]/p"},
      {"data:text/plain,hi?x", "data://unknowntext/plain,hi"},
      {"file:///tmp/x?y", "file://unknown/tmp/x"},
      {"not a url?x=1&token=2", "not a url"},
      {"/relative/path?q", "/relative/path"},
      {"no query", "no query"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mivo::sanitize_url(input), expected) << input;
}

// The host is lower-cased and loses its login and port. Input that has no host, including text
// that is no URL, gives "unknown", so the platform field is not left empty.
TEST(Diagnostic, extract_platform_is_the_bare_host_or_unknown) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@Video.Example.com:8080/a?b#c", "video.example.com"},
      {"http://192.168.0.1/x", "192.168.0.1"},
      {"data:text/plain,x", "unknown"},
      {"file:///tmp/x", "unknown"},
      {"no url at all", "unknown"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mivo::extract_platform(input), expected) << input;
}

// Punctuation after a URL belongs to the sentence: in "?token=abc:" the query goes but the colon
// stays, and so does the ")." of the bracketed example. A "://" with no scheme before it is left
// untouched.
TEST(Diagnostic, urls_inside_messages_lose_their_secrets_but_the_prose_stays) {
  const std::pair<const char*, const char*> cases[] = {
      {"fetch https://cdn.test/seg.ts?token=abc: http status 403 Forbidden",
       "fetch https://cdn.test/seg.ts: http status 403 Forbidden"},
      {"(see https://u:p@a.test:81/x?y=1).", "(see https://a.test/x)."},
      {"a http://one.test/?k=1 and wss://two.test/s?k=2, done", "a http://one.test/ and wss://two.test/s, done"},
      {"key \"https://a.test/b?c=d\" failed", "key \"https://a.test/b\" failed"},
      {"https://a.test/p#access_token=x", "https://a.test/p"},
      {"plain text: no links", "plain text: no links"},
      {"odd :// separators ://x", "odd :// separators ://x"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mivo::sanitize_urls_in_text(input), expected) << input;
}

// A string counts its UTF-8 bytes, so "été" is 5. Other values count the characters of their
// compact JSON text: 8080 gives 4 and {"a":1.5} gives 9. Names sort by byte value, which puts
// capitals before small letters. An empty object stays "{}", while an array or a plain string
// yields an empty result.
TEST(Diagnostic, header_values_become_their_lengths_in_byte_order_of_names) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"user-agent":"0123456789","Port":8080,"b":true,"n":null,"Cookie":"secret","x":{"a":1.5}})",
       R"({"Cookie":"[len:6]","Port":"[len:4]","b":"[len:4]","n":"[len:4]","user-agent":"[len:10]","x":"[len:9]"})"},
      {R"({"accept-language":"\u00e9t\u00e9"})", R"({"accept-language":"[len:5]"})"},
      {R"({"float":1e20,"list":[1, 2]})", R"({"float":"[len:4]","list":"[len:5]"})"},
      {"{}", "{}"},
      {R"([["Cookie","x"]])", ""},
      {R"("text")", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(mivo::sanitize_headers_json(nlohmann::json::parse(input)), expected) << input;
  }
}

TEST(Diagnostic, qualifying_failure_is_recorded_sanitised_and_others_are_not) {
  mivo_test::Sandbox box;
  Store store(box);
  // These values are chosen so that their lengths can be checked below: the Referer has 23 bytes
  // and "sid=42" has 6.
  const auto headers = nlohmann::json::parse(R"({"Referer":"https://a.test/page?s=1","cookie":"sid=42"})");

  mivo::record_diagnostic_if_needed(store.tx(), error::from_message("http status 404 Not Found"), "https://a.test/x",
                                    "direct", headers);
  mivo::record_diagnostic_if_needed(store.tx(), error::filesystem_no_space("disk full"), "https://a.test/x", "direct",
                                    std::nullopt);
  const std::int64_t before = mivo::unix_now();
  // The secret is present in both the message and the URL, and the URL adds a login, a port and a
  // fragment. The two errors recorded before it do not qualify, so exactly one pack is expected
  // afterwards.
  mivo::record_diagnostic_if_needed(
      store.tx(), error::from_message("fetch https://cdn.a.test/v.m3u8?sig=SECRET: operation timed out"),
      "https://me:pw@CDN.a.test:8443/v.m3u8?sig=SECRET#t", "m3u8", headers);
  const std::int64_t after = mivo::unix_now();

  const auto packs = store.packs();
  ASSERT_EQ(packs.size(), 1u);
  const DiagnosticPack& p = packs.front();
  EXPECT_TRUE(mivo::is_uuid(p.id)) << p.id;
  EXPECT_GE(p.created_at, before);
  EXPECT_LE(p.created_at, after);
  EXPECT_EQ(p.platform, "cdn.a.test");
  EXPECT_EQ(p.url, "https://cdn.a.test/v.m3u8");
  EXPECT_EQ(p.error_domain, "Network");
  EXPECT_EQ(p.error_kind, "Timeout");
  EXPECT_EQ(p.error_code, 10002);
  EXPECT_EQ(p.error_message, "fetch https://cdn.a.test/v.m3u8: operation timed out");
  EXPECT_EQ(p.http_status, std::nullopt);
  EXPECT_EQ(p.engine, "m3u8");
  EXPECT_EQ(p.os_type, "linux");
  EXPECT_EQ(p.headers_json, R"({"Referer":"[len:23]","cookie":"[len:6]"})");
  // Looks for the secrets themselves in the free-text fields, independent of the exact values
  // expected above. "42" stands for the cookie's value, which must have been replaced by its
  // length.
  for (const std::string& field : {p.url, p.error_message, *p.headers_json}) {
    EXPECT_THAT(field, testing::Not(testing::HasSubstr("SECRET")));
    EXPECT_THAT(field, testing::Not(testing::HasSubstr("42")));
  }

  // The status is recovered from the message text, and the code is 20000 plus that status, here
  // 20429. The address is no URL, so the platform becomes "unknown" while the text before the
  // question mark is kept.
  mivo::record_diagnostic_if_needed(store.tx(), error::from_message("http status 429 Too Many Requests"),
                                    "not a url?token=1", "direct", std::nullopt);
  const auto both = store.packs();
  ASSERT_EQ(both.size(), 2u);
  // Both packs may have been created within the same second, so their order in the list is not
  // relied on and the kind picks the right one.
  const auto& limited = both.front().error_kind == "Status" ? both.front() : both.back();
  EXPECT_EQ(limited.http_status, 429);
  EXPECT_EQ(limited.error_code, 20429);
  EXPECT_EQ(limited.platform, "unknown");
  EXPECT_EQ(limited.url, "not a url");
  EXPECT_EQ(limited.headers_json, std::nullopt);
}

TEST(Diagnostic, store_keeps_the_five_newest_packs_and_ignores_a_repeated_id) {
  mivo_test::Sandbox box;
  Store store(box);
  // Creation times run from 10 to 60. The sixth insert pushes out p1, the oldest, and the list
  // comes back newest first.
  for (int i = 1; i <= 6; ++i) store.tx().send(pack_msg("p" + std::to_string(i), i * 10));
  EXPECT_THAT(ids_of(store.packs()), ElementsAre("p6", "p5", "p4", "p3", "p2"));

  // Had the repeated id replaced the stored row, the time of 1000 would move p4 to the front. It
  // stays third, with its old time of 40 and its old message.
  auto again = pack_msg("p4", 1000);
  again.error_message = "changed";
  store.tx().send(again);
  const auto packs = store.packs();
  EXPECT_THAT(ids_of(packs), ElementsAre("p6", "p5", "p4", "p3", "p2"));
  EXPECT_EQ(packs[2].created_at, 40);
  EXPECT_EQ(packs[2].error_message, "m");

  // The keep-five rule also runs when the insert itself is refused.
  {
    auto db = mivo::sqlite::Database::open(store.path());
    ASSERT_TRUE(db);
    // Written directly to the database and so past the worker's trimming, this makes six rows.
    // With a creation time of 1 it is the oldest and the one that has to go.
    ASSERT_TRUE(
        db->exec("INSERT INTO diagnostic_packs VALUES('extra', 1, 'p', 'u', 'd', 'k', 1, 'm', NULL, 'e', 'o', NULL)"));
  }
  // p6 is already stored, so this adds no row, yet sending it still brings the table back to five.
  store.tx().send(pack_msg("p6", 60));
  EXPECT_THAT(ids_of(store.packs()), ElementsAre("p6", "p5", "p4", "p3", "p2"));
}

TEST(Diagnostic, deletions_by_id_and_by_cutoff) {
  mivo_test::Sandbox box;
  Store store(box);
  const std::int64_t now = mivo::unix_now();
  // 259,200 seconds are three days. "old" lies one minute beyond that age and "young" ten minutes
  // short of it, which leaves room for the clock to move on between taking the time here and the
  // cleanup.
  store.tx().send(pack_msg("old", now - 259'200 - 60));
  store.tx().send(pack_msg("young", now - 259'200 + 600));
  store.tx().send(pack_msg("fresh", now));
  mivo::cleanup_expired_diagnostic_packs(store.tx());
  EXPECT_THAT(ids_of(store.packs()), ElementsAre("fresh", "young"));

  store.tx().send(DbMsg::DeleteDiagnosticPacksBefore{now - 259'200 + 600});  // the cutoff itself goes
  EXPECT_THAT(ids_of(store.packs()), ElementsAre("fresh"));
  // An id that is not stored must neither remove another pack nor keep the worker from handling
  // the next message.
  store.tx().send(DbMsg::DeleteDiagnosticPack{"unknown"});
  store.tx().send(DbMsg::DeleteDiagnosticPack{"fresh"});
  EXPECT_TRUE(store.packs().empty());
}

TEST(Diagnostic, listing_leaves_out_unreadable_rows_and_is_empty_without_a_table) {
  mivo_test::Sandbox box;
  EXPECT_TRUE(mivo::list_diagnostic_packs((box.path() / "missing" / "x.db").string()).empty());
  EXPECT_TRUE(mivo::list_diagnostic_packs((box.path() / "tableless.db").string()).empty());

  Store store(box);
  store.tx().send(pack_msg("good", 2));
  // Waits until the worker has stored the good pack, and with it has the table in place, before a
  // second connection writes to the same database.
  store.flush();
  {
    auto db = mivo::sqlite::Database::open(store.path());
    ASSERT_TRUE(db);
    // 3,000,000,000 does not fit a signed 32-bit error code, whose largest value is 2,147,483,647,
    // and the other row has text where a status number belongs. Each is left out by itself,
    // without failing the whole listing.
    ASSERT_TRUE(db->exec(
        "INSERT INTO diagnostic_packs VALUES('big-code', 3, 'p', 'u', 'd', 'k', 3000000000, 'm', NULL, 'e', 'o', NULL);"
        "INSERT INTO diagnostic_packs VALUES('text-status', 4, 'p', 'u', 'd', 'k', 1, 'm', 'x', 'e', 'o', NULL);"));
  }
  EXPECT_THAT(ids_of(store.packs()), ElementsAre("good"));
}

// The two optional fields differ when they are absent: http_status is written as null, while
// headers_json disappears from the object. When present, headers_json is a string that contains
// JSON, so its quotes appear escaped.
TEST(Diagnostic, pack_json_writes_null_status_and_leaves_out_missing_headers) {
  DiagnosticPack p{"id1", 7,   "a.test", "https://a.test/", "Http",  "Status",
                   20403, "m", 403,      "direct",          "macos", R"({"A":"[len:1]"})"};
  EXPECT_EQ(mivo::json::write(p),
            R"({"id":"id1","created_at":7,"platform":"a.test","url":"https://a.test/","error_domain":"Http",)"
            R"("error_kind":"Status","error_code":20403,"error_message":"m","http_status":403,"engine":"direct",)"
            R"("os_type":"macos","headers_json":"{\"A\":\"[len:1]\"}"})");
  p.http_status.reset();
  p.headers_json.reset();
  EXPECT_EQ(mivo::json::write(p),
            R"({"id":"id1","created_at":7,"platform":"a.test","url":"https://a.test/","error_domain":"Http",)"
            R"("error_kind":"Status","error_code":20403,"error_message":"m","http_status":null,"engine":"direct",)"
            R"("os_type":"macos"})");
}

}  // namespace
