/*
 * Exercises the round trip of a question that the core puts to the user: a call blocks, a Request
 * event carrying a fresh id goes out, and respond_event with that id hands the reply to the
 * waiting caller. Where an answer is to arrive, the fixture tests ask on a second thread, read the
 * event on the test thread and answer it there. Where the call is meant to time out, they ask on
 * the test thread and read the queued event afterwards for its id. The plain tests at the end need
 * no running core: they check the JSON text of prompts, the typed reading of replies and the table
 * that pairs ids with waiters.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core_fixture.hpp"
#include "mivo/prompts.hpp"
#include "mivo/uuid.hpp"

namespace core_test {
namespace {

class PromptsTest : public CoreTest {
 protected:
  // The Request event the asking thread sent.
  mivo::event::Request next_request() {
    // Gives back an empty Request when no event came or an event of another kind came. The ASSERT
    // macros return void and so cannot be used here; EXPECT records the failure and the tests
    // carry on with an id that matches no waiter.
    auto event = next_event_value();
    EXPECT_TRUE(event.has_value());
    if (!event) return {};
    const auto* request = std::get_if<mivo::event::Request>(&*event);
    EXPECT_NE(request, nullptr) << mivo::event_json(*event);
    return request ? *request : mivo::event::Request{};
  }
};

TEST_F(PromptsTest, consent_is_true_only_for_accepted_true) {
  start();
  // Consent needs the JSON boolean true under "accepted". The string "true", the number 1, an
  // array, unparsable text and an object without the key are each a refusal, while an extra key
  // such as trust_site does no harm.
  const std::vector<std::pair<std::string, bool>> replies = {
      {R"({"accepted":true})", true},
      {R"({"accepted":true,"trust_site":1})", true},
      {R"({"accepted":"true"})", false},
      {R"({"accepted":1})", false},
      {R"({"accepted":false})", false},
      {R"([true])", false},
      {"not json", false},
      {R"({})", false},
  };
  for (const auto& [reply, expected] : replies) {
    // The asking call blocks until it is answered, so it needs its own thread. Naming
    // std::launch::async matters: under the default policy the call could be deferred until get(),
    // and next_request() would wait for an event nobody had sent yet.
    auto asked = std::async(std::launch::async, [&] {
      return core().request_user_consent(mivo::FfmpegInstallPrompt{.message = "m", .url = "https://f/"});
    });
    mivo::event::Request request = next_request();
    EXPECT_TRUE(mivo::is_uuid(request.id));
    EXPECT_EQ(request.prompt.name(), "ffmpeg_install");
    // Only message and url were set above, so this title is the prompt type's own default.
    EXPECT_EQ(std::get<mivo::FfmpegInstallPrompt>(request.prompt).title, "Install FFmpeg");
    // True means that a waiter was found for the id, not that the user agreed; it is expected for
    // the refusing and the unparsable replies as well.
    EXPECT_TRUE(core().respond_event(request.id, reply));
    EXPECT_EQ(asked.get(), expected) << reply;
  }
}

TEST_F(PromptsTest, detailed_consent_returns_the_reply_and_invalid_json_becomes_an_empty_object) {
  start();
  auto asked = std::async(std::launch::async, [&] {
    return core().request_user_consent_detailed(mivo::AlbumFolderPrompt{.session_id = "s"});
  });
  const auto request = next_request();
  // Fields the caller left unset are written as empty strings rather than left out, so the
  // receiver finds the same keys for this prompt whatever was filled in.
  EXPECT_EQ(mivo::event_json(mivo::Event(request)),
            R"({"type":"Request","id":")" + request.id +
                R"(","name":"album_folder_confirm","payload":{"default_folder":"","download_dir":"","message":"",)"
                R"("session_id":"s","tab_title":"","title":"Album Download"}})");
  // Broken text still ends the wait. The caller receives a value, {}, and not an error, so it
  // looks the same as a user interface that sent an empty object.
  EXPECT_TRUE(core().respond_event(request.id, "{oops"));
  auto reply = asked.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, nlohmann::json::object());
}

TEST_F(PromptsTest, a_time_out_removes_the_entry_so_a_late_answer_finds_no_waiter) {
  start();
  // Nobody answers, so this runs to its time-out on the test thread. The event it sent stays
  // queued, which is how its id can still be read on the next line.
  EXPECT_FALSE(core().request_user_consent(mivo::BrowserDownloadPrompt{}));
  const auto consent = next_request();
  EXPECT_FALSE(core().respond_event(consent.id, R"({"accepted":true})"));

  // The simple form folds a time-out into false; the detailed form reports it as an error, which
  // lets a caller tell silence from a refusal.
  auto detailed = core().request_user_consent_detailed(mivo::AlbumFolderPrompt{});
  ASSERT_FALSE(detailed);
  EXPECT_EQ(detailed.error().text, "timeout");
  EXPECT_FALSE(core().respond_event(next_request().id, "{}"));
}

TEST_F(PromptsTest, each_form_of_consent_waits_its_own_time) {
  const mivo::CoreTimeouts defaults;
  EXPECT_EQ(defaults.consent, std::chrono::seconds(120));
  EXPECT_EQ(defaults.detailed_consent, std::chrono::seconds(300));
  EXPECT_EQ(defaults.reload_wait, std::chrono::seconds(5));

  mivo::CoreTimeouts t = fast_timeouts();
  // The two waits lie on either side of the 300 ms sleep below. If the detailed form used the 50
  // ms wait by mistake, its entry would be gone by then and respond_event would return false.
  t.consent = 50ms;
  t.detailed_consent = 20s;
  start(config(), t);
  auto asked = std::async(std::launch::async,
                          [&] { return core().request_user_consent_detailed(mivo::BrowserDownloadPrompt{}); });
  const auto request = next_request();
  std::this_thread::sleep_for(300ms);  // well past the simple consent's wait
  EXPECT_TRUE(core().respond_event(request.id, R"({"accepted":true,"filename":"a.mp4"})"));
  auto reply = asked.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["filename"], "a.mp4");

  // The counterpart on the same core: left unanswered, the simple form gives up after its 50 ms,
  // and the late answer finds no entry.
  EXPECT_FALSE(core().request_user_consent(mivo::FfmpegInstallPrompt{}));
  EXPECT_FALSE(core().respond_event(next_request().id, R"({"accepted":true})"));
}

TEST_F(PromptsTest, emit_blocking_waits_on_the_calling_thread_for_the_given_time) {
  start();
  auto zero = core().emit_blocking(mivo::FolderPermissionPrompt{"/x"}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "timeout") << "a time-out of 0 still waits one millisecond, then gives up";
  (void)next_request();

  // The event of the timed-out call was taken off the queue just above. Without that,
  // next_request() below would return the old prompt, and its id has no waiter any more.
  auto asked = std::async(std::launch::async, [&] {
    return core().emit_blocking(mivo::FileExistsPrompt{.existing = 3, .url = "u"}, 30000);
  });
  const auto request = next_request();
  EXPECT_EQ(std::get<mivo::FileExistsPrompt>(request.prompt).url, "u");
  EXPECT_TRUE(core().respond_event(request.id, R"({"action":"overwrite"})"));
  auto reply = asked.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["action"], "overwrite");
  EXPECT_FALSE(core().respond_event(request.id, R"({"action":"cancel"})")) << "answered once only";
}

TEST_F(PromptsTest, pending_requests_are_answered_independently_in_any_order) {
  start();
  auto first =
      std::async(std::launch::async, [&] { return core().emit_blocking(mivo::FolderPermissionPrompt{"a"}, 5000); });
  // The first event is read before the second question is asked, which ties a to the first call.
  // With both threads started together, either event could come first.
  const auto a = next_request();
  auto second =
      std::async(std::launch::async, [&] { return core().emit_blocking(mivo::FolderPermissionPrompt{"b"}, 5000); });
  const auto b = next_request();
  EXPECT_NE(a.id, b.id);
  // Answered in reverse order, so a table that served waiters first come, first served would swap
  // the two replies. A bare JSON string also shows that a reply need not be an object here.
  EXPECT_TRUE(core().respond_event(b.id, R"("for b")"));
  EXPECT_TRUE(core().respond_event(a.id, R"("for a")"));
  EXPECT_EQ(*first.get(), "for a");
  EXPECT_EQ(*second.get(), "for b");
  EXPECT_FALSE(core().respond_event("00000000-0000-4000-8000-000000000000", "{}"));
}

TEST(Prompts, each_question_goes_out_under_its_request_name_with_its_payload_keys_in_ascending_order) {
  const std::string merge =
      "FFmpeg is required to merge video and audio streams. Would you like to download it now? (~80MB)";
  // Pairs a prompt with its exact event text. Two prompt types share the name file_exists and
  // differ in their payload keys; a total of 0 is still written, whereas an insecure flag without
  // a value is left out.
  struct Case {
    mivo::Prompt prompt;
    std::string written;
  } cases[] = {
      {mivo::FfmpegInstallPrompt{.message = merge, .url = "https://f.example/ffmpeg/ffmpeg-8.1.zip"},
       R"({"type":"Request","id":"r","name":"ffmpeg_install","payload":{"message":")" + merge +
           R"(","title":"Install FFmpeg","url":"https://f.example/ffmpeg/ffmpeg-8.1.zip"}})"},
      {mivo::MediaFileExistsPrompt{.file_created = "2024-05-01T10:00:00Z",
                                   .file_size = 1234,
                                   .filename = "Clip.mp4",
                                   .message = "\"Clip.mp4\" already exists in the download folder."},
       R"({"type":"Request","id":"r","name":"file_exists","payload":{"file_created":"2024-05-01T10:00:00Z",)"
       R"("file_size":1234,"filename":"Clip.mp4","message":"\"Clip.mp4\" already exists in the download folder.",)"
       R"("title":"File Already Exists"}})"},
      {mivo::FileExistsPrompt{7, "/d/x.bin", 0, "http://a/x.bin"},
       R"({"type":"Request","id":"r","name":"file_exists","payload":{"existing":7,"path":"/d/x.bin","total":0,)"
       R"("url":"http://a/x.bin"}})"},
      {mivo::FolderPermissionPrompt{"/d/x.bin"},
       R"({"type":"Request","id":"r","name":"folder_permission","payload":{"path":"/d/x.bin"}})"},
      {mivo::CredentialPrompt{std::nullopt, "https://a/"},
       R"({"type":"Request","id":"r","name":"credential_required","payload":{"url":"https://a/"}})"},
      {mivo::CredentialPrompt{true, "http://a/"},
       R"({"type":"Request","id":"r","name":"credential_required","payload":{"insecure":true,"url":"http://a/"}})"},
  };
  for (const auto& c : cases) {
    // The event is built by hand with the fixed id "r", so the whole text can be compared without
    // a random id in it.
    EXPECT_EQ(mivo::event_json(mivo::event::Request{"r", c.prompt}), c.written);
    EXPECT_EQ(nlohmann::json::parse(c.written)["name"], c.prompt.name());
  }
}

TEST(Prompts, an_answer_keeps_the_keys_of_the_asked_types_and_counts_the_others_as_absent) {
  using mivo::answer_of;
  const auto reply = [](std::string_view text) { return nlohmann::json::parse(text); };

  EXPECT_TRUE(answer_of<mivo::ConsentAnswer>(reply(R"({"accepted":true,"trust_site":1})")).accepted);
  for (auto refused : {R"({"accepted":"true"})", R"({"accepted":1})", R"({"accepted":null})", "[true]", "{}", "7"})
    EXPECT_FALSE(answer_of<mivo::ConsentAnswer>(reply(refused)).accepted) << refused;

  // Mixes right and wrong types in one reply: a wrong type costs its own key and leaves its
  // neighbours alone. The number 5 leaves filename absent while download_dir keeps "/d", the
  // string "yes" leaves trust_site false, and the unknown key "other" is ignored.
  auto browser = answer_of<mivo::BrowserDownloadAnswer>(
      reply(R"({"accepted":true,"filename":5,"download_dir":"/d","trust_site":"yes","audio_only":true,)"
            R"("video_format_id":"137","audio_format_id":null,"subtitle_langs":["en","de"],"other":[1]})"));
  EXPECT_TRUE(browser.accepted);
  EXPECT_EQ(browser.filename, std::nullopt) << "a number is no file name";
  EXPECT_EQ(browser.download_dir, "/d");
  EXPECT_FALSE(browser.trust_site);
  EXPECT_TRUE(browser.audio_only);
  EXPECT_EQ(browser.video_format_id, "137");
  EXPECT_EQ(browser.audio_format_id, std::nullopt);
  EXPECT_EQ(browser.subtitle_langs, (std::vector<std::string>{"en", "de"}));
  // A single string is not taken as a list of one.
  EXPECT_EQ(answer_of<mivo::BrowserDownloadAnswer>(reply(R"({"subtitle_langs":"en"})")).subtitle_langs, std::nullopt);

  auto album = answer_of<mivo::AlbumFolderAnswer>(reply(R"({"accepted":true,"folder_name":""})"));
  EXPECT_TRUE(album.accepted);
  // An empty string is a given value and stays distinct from an absent one.
  EXPECT_EQ(album.folder_name, "");

  auto kept = answer_of<mivo::FileExistsAnswer>(reply(R"({"action":"overwrite","accepted":false})"));
  EXPECT_EQ(kept.action, "overwrite");
  EXPECT_EQ(kept.accepted, false);
  EXPECT_EQ(answer_of<mivo::FileExistsAnswer>(reply(R"({"action":3,"accepted":"no"})")).action, std::nullopt);

  auto credentials = answer_of<mivo::CredentialAnswer>(reply(R"({"username":"u","password":7})"));
  EXPECT_EQ(credentials.username, "u");
  EXPECT_EQ(credentials.password, std::nullopt);
}

TEST(PendingReplies, an_answer_after_the_waiter_left_is_accepted_but_lost) {
  mivo::PendingReplies table;
  // The entry in the table and the receiver live apart. Destroying the receiver leaves the entry,
  // so respond() still finds the id, removes it and returns true although nobody reads the value;
  // forget() removes the entry itself, and respond() then returns false.
  auto [id, receiver] = table.open();
  EXPECT_EQ(table.size(), 1u);
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(table.respond(id, 1)) << "the entry was there";
  EXPECT_EQ(table.size(), 0u);
  auto [other, waiting] = table.open();
  table.forget(other);
  EXPECT_FALSE(table.respond(other, 2));
  EXPECT_FALSE(waiting.wait_for(std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace core_test
