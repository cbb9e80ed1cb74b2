/*
 * Checks that a call gets exactly one answer, however many copies of its Reply exist and whichever
 * thread answers. Each Reply is given a sink that records what is delivered, and the tests read
 * the record after the replies have answered or gone out of scope. The app pointer is null
 * throughout, as no test reaches for the application.
 */
#include "mivo_shell/plugin.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {
using mivo_shell::Reply;

// Records each delivery as a success flag and its text. The sink keeps a pointer to this object,
// so an Answers must outlive the replies made from it and stay in place.
struct Answers {
  std::vector<std::pair<bool, std::string>> got;
  Reply::Sink sink() {
    return [this](bool ok, std::string v) { got.emplace_back(ok, std::move(v)); };
  }
};

TEST(Reply, the_first_answer_of_all_copies_wins) {
  Answers answers;
  {
    Reply reply("plugin:test|echo", "main", nullptr, answers.sink());
    Reply copy = reply;
    // The copies share one answered state: this 1 is delivered, and the failure and the 2 that
    // follow are dropped.
    copy.ok(1);
    reply.fail("late");
    copy.ok(2);
    EXPECT_TRUE(reply.answered());
    EXPECT_EQ(reply.window(), "main");
    EXPECT_EQ(reply.command(), "plugin:test|echo");
  }
  // Checked after the block, so the end of both copies is covered as well: it must not add a
  // second answer.
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_TRUE(answers.got[0].first);
  EXPECT_EQ(answers.got[0].second, "1");
}

TEST(Reply, a_reply_dropped_unanswered_fails_the_call) {
  // The inner braces end the only copy at once, and its end is what delivers the failure.
  Answers answers;
  { Reply reply("plugin:test|drop", "main", nullptr, answers.sink()); }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].first);
  EXPECT_EQ(answers.got[0].second, R"("Command plugin:test|drop gave no answer")");
}

TEST(Reply, answers_travel_as_json_text_and_written_text_stays_as_it_is) {
  Answers answers;
  const char* written = R"({"zeta":1,"alpha":{"y":2,"b":3}})";
  Reply("plugin:test|a", "main", nullptr, answers.sink()).ok_json(written);
  // The JSON library sorts object keys, so alpha comes out first here, while the text given to
  // ok_json keeps zeta first.
  Reply("plugin:test|b", "main", nullptr, answers.sink()).ok(nlohmann::json{{"zeta", 1}, {"alpha", 2}});
  // A failure message is plain text and is encoded as a JSON string, so its inner quotes arrive
  // escaped.
  Reply("plugin:test|c", "main", nullptr, answers.sink()).fail("say \"no\"");
  ASSERT_EQ(answers.got.size(), 3u);
  EXPECT_EQ(answers.got[0], std::make_pair(true, std::string(written)));
  EXPECT_EQ(answers.got[1], std::make_pair(true, std::string(R"({"alpha":2,"zeta":1})")));
  EXPECT_EQ(answers.got[2], std::make_pair(false, std::string(R"("say \"no\"")")));
}

TEST(Reply, racing_answers_from_threads_deliver_exactly_one) {
  // Atomic because the sink runs on whichever thread answers; a second delivery would show as 2.
  std::atomic<int> delivered{0};
  Reply reply("plugin:test|race", "main", nullptr, [&](bool, std::string) { ++delivered; });
  std::vector<std::thread> threads;
  // Each thread holds its own copy. Odd numbers answer with success and even ones with failure, so
  // both kinds compete.
  for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { i % 2 ? reply.ok(i) : reply.fail("x"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(delivered.load(), 1);
}

}  // namespace
