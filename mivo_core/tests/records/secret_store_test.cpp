/*
 * Checks how texts are sealed under a 32-byte key and where that key comes from. The SealedSecret
 * tests use fixed keys and touch no disk, while the KeyFile tests let key_file_secret_key create
 * or read a key in a fresh sandbox. The UserKey tests go through secret_key(), which depends on
 * process-wide environment variables. An AppDataEnv must therefore stay alive until the last
 * lookup of such a test.
 */
#include "mivo/secret_store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_data_env.hpp"
#include "mivo/base64.hpp"

namespace {

namespace fs = std::filesystem;

// lstat reports a symbolic link itself, not its target. The mask keeps the setuid, setgid and
// sticky bits, so comparing with 0700 also shows that none of them is set.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SealedSecret, opens_only_with_its_key_and_context) {
  mivo::SecretKey key{};
  key.fill(0x11);
  mivo::SecretKey other = key;
  // Flips one bit of the last byte, 0x11 to 0x10, so the smallest possible difference between keys
  // must already prevent opening.
  other[31] ^= 1;

  // Covers the empty text and one with a zero byte inside; its length of 3 is given because the
  // string would otherwise end at the zero.
  for (std::string plain : {std::string(), std::string("sid=1"), std::string(1000, 'x'), std::string("a\0b", 3)}) {
    auto sealed = mivo::seal_secret(key, plain, "header:cookie");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(mivo::is_sealed_secret(*sealed));
    EXPECT_EQ(mivo::open_secret(key, *sealed, "header:cookie"), plain);
    EXPECT_EQ(mivo::open_secret(other, *sealed, "header:cookie"), std::nullopt);
    EXPECT_EQ(mivo::open_secret(key, *sealed, "header:authorization"), std::nullopt);
    // nonce (12) + cipher text + tag (16)
    auto raw = mivo::base64_decode(sealed->substr(mivo::kSealedSecretPrefix.size()));
    ASSERT_TRUE(raw.has_value());
    // Sealing adds 28 bytes whatever the text: "sid=1" gives 12 + 5 + 16 = 33, and the empty text
    // gives 28.
    EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
  }
}

TEST(SealedSecret, each_seal_uses_a_fresh_nonce) {
  mivo::SecretKey key{};
  std::set<std::string> nonces;
  // Key, text and context stay the same, so only the nonce can differ. One repeated nonce would
  // leave fewer than 50 entries in the set.
  for (int i = 0; i < 50; ++i) {
    auto sealed = mivo::seal_secret(key, "same", "c");
    ASSERT_TRUE(sealed.has_value());
    nonces.insert(mivo::base64_decode(sealed->substr(mivo::kSealedSecretPrefix.size()))->substr(0, 12));
  }
  EXPECT_EQ(nonces.size(), 50u);
}

TEST(SealedSecret, damaged_or_plain_texts_do_not_open) {
  mivo::SecretKey key{};
  key.fill(0x22);
  const std::string sealed = *mivo::seal_secret(key, "Bearer abc", "header:authorization");
  const std::string body = sealed.substr(mivo::kSealedSecretPrefix.size());
  std::string raw = *mivo::base64_decode(body);

  // Each entry breaks a different step: no prefix, nothing after the prefix, invalid base64, 27
  // bytes where 28 is the minimum, and a tag whose end is cut off.
  std::vector<std::string> damaged = {
      "Bearer abc",
      std::string(mivo::kSealedSecretPrefix),
      std::string(mivo::kSealedSecretPrefix) + "!!!not base64!!!",
      std::string(mivo::kSealedSecretPrefix) + mivo::base64_encode(raw.substr(0, 27)),  // shorter than nonce + tag
      sealed.substr(0, sealed.size() - 4),
  };
  // "Bearer abc" seals to 12 + 10 + 16 = 38 bytes, so the offsets 0, 13 and 37 fall into the three
  // parts.
  for (std::size_t at : {std::size_t{0}, std::size_t{13}, raw.size() - 1}) {  // nonce, cipher text, tag
    std::string flipped = raw;
    flipped[at] ^= 0x01;
    damaged.push_back(std::string(mivo::kSealedSecretPrefix) + mivo::base64_encode(flipped));
  }
  for (const auto& text : damaged)
    EXPECT_EQ(mivo::open_secret(key, text, "header:authorization"), std::nullopt) << text;
}

TEST(KeyFile, is_created_private_once_and_then_reused) {
  mivo_test::Sandbox box;
  // Neither `data` nor the folder below it exists yet, so the call has to create both.
  const fs::path folder = box.path() / "data" / "app.corvalent.mivo";
  auto first = mivo::key_file_secret_key(folder);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "secret.key"), 0600u);
  EXPECT_EQ(fs::file_size(folder / "secret.key"), 32u);

  auto second = mivo::key_file_secret_key(folder);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_NE(*first, mivo::SecretKey{}) << "the key is random, not zero";

  // Only the key file is left behind, no temporary files.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST(KeyFile, racing_creators_agree_on_one_key) {
  mivo_test::Sandbox box;
  const fs::path folder = box.path() / "k";
  std::vector<std::future<mivo::Result<mivo::SecretKey>>> racers;
  for (int i = 0; i < 8; ++i) {
    // The async policy forces real threads instead of deferred calls. The lambdas refer to
    // `folder`, which is safe on an early return too, because these futures wait for their threads
    // when destroyed, before `folder` goes.
    racers.push_back(std::async(std::launch::async, [&] { return mivo::key_file_secret_key(folder); }));
  }
  std::set<mivo::SecretKey> keys;
  for (auto& r : racers) {
    auto key = r.get();
    ASSERT_TRUE(key.has_value()) << key.error();
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 1u);
}

// The file holds 9 bytes instead of 32. Writing a new key over it would make every value sealed
// under the old one unreadable, so the call must fail, name the file and leave its content alone.
TEST(KeyFile, a_damaged_key_file_is_an_error_and_is_not_replaced) {
  mivo_test::Sandbox box;
  const fs::path file = box.write("k/secret.key", "too short");
  auto key = mivo::key_file_secret_key(box.path() / "k");
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().text.find("secret.key"), std::string::npos) << key.error();
  EXPECT_EQ(mivo_test::Sandbox::read(file), "too short");
}

TEST(UserKey, without_a_session_bus_comes_from_the_application_data_folder) {
  AppDataEnv env;
  EXPECT_EQ(mivo::keyring_secret_key(true), std::nullopt);
  auto key = mivo::secret_key();
  ASSERT_TRUE(key.has_value()) << key.error();
  // Runs after secret_key(), so it reads the file made there; the keys match only if both use the
  // same folder.
  auto from_file = mivo::key_file_secret_key(env.key_folder());
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(*key, *from_file);
  EXPECT_EQ(mode_of(env.key_folder()), 0700u);
  EXPECT_EQ(*mivo::secret_key(), *key);
}

TEST(UserKey, an_unreachable_session_bus_falls_back_to_the_key_file_at_once) {
  AppDataEnv env;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (env.sandbox().path() / "no-bus").string()).c_str(), 1);
  // Runs on a second thread so that the wait can be bounded: a lookup still busy after 20 seconds
  // fails the test.
  auto looked_up = std::async(std::launch::async, [] { return mivo::keyring_secret_key(true); });
  ASSERT_EQ(looked_up.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(looked_up.get(), std::nullopt);

  auto key = mivo::secret_key();
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_TRUE(fs::exists(env.key_folder() / "secret.key"));
}

TEST(UserKey, follows_a_change_of_the_application_data_folder) {
  mivo::SecretKey first{};
  {
    // The inner scope ends the first environment before the second begins, so each saves and
    // restores the original variables. A key remembered without regard to the folder would make
    // the two keys equal.
    AppDataEnv env;
    first = *mivo::secret_key();
  }
  AppDataEnv env;
  auto second = mivo::secret_key();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, first);
  EXPECT_EQ(*second, *mivo::key_file_secret_key(env.key_folder()));
}

}  // namespace
