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
    auto asked = std::async(std::launch::async, [&] {
      return core().request_user_consent("ffmpeg_install", {{"title", "Install FFmpeg"}});
    });
    mivo::event::Request request = next_request();
    EXPECT_TRUE(mivo::is_uuid(request.id));
    EXPECT_EQ(request.name, "ffmpeg_install");
    EXPECT_EQ(request.payload, (nlohmann::json{{"title", "Install FFmpeg"}}));
    EXPECT_TRUE(core().respond_event(request.id, reply));
    EXPECT_EQ(asked.get(), expected) << reply;
  }
}

TEST_F(PromptsTest, detailed_consent_returns_the_reply_and_invalid_json_becomes_an_empty_object) {
  start();
  auto asked = std::async(std::launch::async, [&] {
    return core().request_user_consent_detailed("album_folder_confirm", nlohmann::json::object());
  });
  const auto request = next_request();
  EXPECT_EQ(mivo::event_json(mivo::Event(request)),
            R"({"type":"Request","id":")" + request.id + R"(","name":"album_folder_confirm","payload":{}})");
  EXPECT_TRUE(core().respond_event(request.id, "{oops"));
  auto reply = asked.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, nlohmann::json::object());
}

TEST_F(PromptsTest, a_time_out_removes_the_entry_so_a_late_answer_finds_no_waiter) {
  start();
  EXPECT_FALSE(core().request_user_consent("browser_download_confirm", nlohmann::json::object()));
  const auto consent = next_request();
  EXPECT_FALSE(core().respond_event(consent.id, R"({"accepted":true})"));

  auto detailed = core().request_user_consent_detailed("album_folder_confirm", nlohmann::json::object());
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
  t.consent = 50ms;
  t.detailed_consent = 20s;
  start(config(), t);
  auto asked = std::async(std::launch::async, [&] {
    return core().request_user_consent_detailed("browser_download_confirm", nlohmann::json::object());
  });
  const auto request = next_request();
  std::this_thread::sleep_for(300ms);  // well past the simple consent's wait
  EXPECT_TRUE(core().respond_event(request.id, R"({"accepted":true,"filename":"a.mp4"})"));
  auto reply = asked.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["filename"], "a.mp4");

  EXPECT_FALSE(core().request_user_consent("ffmpeg_install", nlohmann::json::object()));
  EXPECT_FALSE(core().respond_event(next_request().id, R"({"accepted":true})"));
}

TEST_F(PromptsTest, emit_blocking_waits_on_the_calling_thread_for_the_given_time) {
  start();
  auto zero = core().emit_blocking("folder_permission", {{"path", "/x"}}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "timeout") << "a time-out of 0 still waits one millisecond, then gives up";
  (void)next_request();

  auto asked = std::async(std::launch::async, [&] {
    return core().emit_blocking("file_exists", {{"url", "u"}, {"existing", 3}}, 30000);
  });
  const auto request = next_request();
  EXPECT_EQ(request.payload, (nlohmann::json{{"url", "u"}, {"existing", 3}}));
  EXPECT_TRUE(core().respond_event(request.id, R"({"action":"overwrite"})"));
  auto reply = asked.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["action"], "overwrite");
  EXPECT_FALSE(core().respond_event(request.id, R"({"action":"cancel"})")) << "answered once only";
}

TEST_F(PromptsTest, pending_requests_are_answered_independently_in_any_order) {
  start();
  auto first = std::async(std::launch::async, [&] { return core().emit_blocking("a", {}, 5000); });
  const auto a = next_request();
  auto second = std::async(std::launch::async, [&] { return core().emit_blocking("b", {}, 5000); });
  const auto b = next_request();
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(core().respond_event(b.id, R"("for b")"));
  EXPECT_TRUE(core().respond_event(a.id, R"("for a")"));
  EXPECT_EQ(*first.get(), "for a");
  EXPECT_EQ(*second.get(), "for b");
  EXPECT_FALSE(core().respond_event("00000000-0000-4000-8000-000000000000", "{}"));
}

TEST(PendingReplies, an_answer_after_the_waiter_left_is_accepted_but_lost) {
  mivo::PendingReplies table;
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
