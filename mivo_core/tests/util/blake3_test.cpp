/*
 * Checks the BLAKE3 hasher against reference vectors read from a JSON test file, in plain, keyed
 * and key-derivation mode. The vectors are loaded once and shared by the tests, and their inputs
 * are rebuilt from the length alone. Further tests split the input, finalize midway, reset the
 * state and hash whole files.
 */
#include "mivo/blake3.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mivo_test/sandbox.hpp"

namespace {

struct Vector {
  std::size_t input_len;
  // Each holds 262 hexadecimal digits, which is 131 bytes; the first 64 digits are the usual
  // 32-byte digest.
  std::string hash, keyed_hash, derive_key;  // extended outputs, hexadecimal
};

struct Vectors {
  // Used as raw characters, not as hexadecimal.
  std::string key;
  std::string context;
  std::vector<Vector> cases;
};

const Vectors& vectors() {
  // Parsed on the first call only, so references into it stay good for later calls. A missing
  // field makes at() throw, which fails the test that asked first.
  static const Vectors v = [] {
    std::ifstream in(mivo_test::testdata("blake3_test_vectors.json"));
    auto j = nlohmann::json::parse(in);
    Vectors out;
    out.key = j.at("key").get<std::string>();
    out.context = j.at("context_string").get<std::string>();
    for (const auto& c : j.at("cases")) {
      out.cases.push_back({c.at("input_len").get<std::size_t>(), c.at("hash").get<std::string>(),
                           c.at("keyed_hash").get<std::string>(), c.at("derive_key").get<std::string>()});
    }
    return out;
  }();
  return v;
}

// The vectors' input: the bytes 0, 1, ..., 250 repeated.
std::string pattern(std::size_t len) {
  std::string s(len, '\0');
  for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

mivo::Blake3::Key vector_key() {
  mivo::Blake3::Key key{};
  const std::string& k = vectors().key;
  // std::copy does not check the room in the target, so the key text must not be longer than Key;
  // the first test asserts its 32 characters.
  std::copy(k.begin(), k.end(), key.begin());
  return key;
}

std::string hex(std::span<const std::uint8_t> bytes) { return mivo::hex_lower(bytes); }

TEST(Blake3, matches_every_reference_vector_in_all_three_modes) {
  // Fixed counts keep a shortened data file from passing with fewer cases.
  ASSERT_EQ(vectors().cases.size(), 35u);
  ASSERT_EQ(vectors().key.size(), 32u);
  for (const auto& c : vectors().cases) {
    SCOPED_TRACE(c.input_len);
    const std::string input = pattern(c.input_len);
    // Two digits stand for one byte. 131 bytes reach into a third 64-byte output block, so the
    // extended output is tested beyond the first.
    const std::size_t extended = c.hash.size() / 2;
    ASSERT_EQ(extended, 131u);

    mivo::Blake3 plain;
    plain.update(input);
    EXPECT_EQ(plain.finalize_hex(extended), c.hash);
    EXPECT_EQ(mivo::blake3_hex(input), c.hash.substr(0, 64));

    mivo::Blake3 keyed = mivo::Blake3::keyed(vector_key());
    keyed.update(input);
    EXPECT_EQ(keyed.finalize_hex(extended), c.keyed_hash);
    EXPECT_EQ(hex(mivo::blake3_keyed_hash(vector_key(), input)), c.keyed_hash.substr(0, 64));

    mivo::Blake3 derive = mivo::Blake3::derive_key(vectors().context);
    derive.update(input);
    EXPECT_EQ(derive.finalize_hex(extended), c.derive_key);
    EXPECT_EQ(hex(mivo::blake3_derive_key(vectors().context, input)), c.derive_key.substr(0, 64));
  }
}

TEST(Blake3, split_updates_give_the_same_digest_as_one_update) {
  const Vector& big = vectors().cases.back();  // 102400 bytes: a deep tree
  ASSERT_EQ(big.input_len, 102400u);
  const std::string input = pattern(big.input_len);
  // The sizes lie on and beside the 64-byte block and the 1024-byte chunk. With 65536 the input
  // goes in as two pieces, 65536 and 36864 bytes, since substr shortens the last one.
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4097u, 65536u}) {
    mivo::Blake3 h;
    for (std::size_t pos = 0; pos < input.size(); pos += piece) {
      h.update(std::string_view(input).substr(pos, piece));
    }
    EXPECT_EQ(h.finalize_hex(131), big.hash) << "piece " << piece;
  }
}

TEST(Blake3, finalize_leaves_the_state_open_and_reset_starts_over) {
  const auto& cases = vectors().cases;
  auto find = [&](std::size_t len) {
    for (const auto& c : cases) {
      if (c.input_len == len) return c;
    }
    // ASSERT macros cannot be used in a lambda that returns a value, so a missing length is
    // recorded here and an empty vector returned, which then fails the comparison too.
    ADD_FAILURE() << "no vector for " << len;
    return Vector{};
  };
  const std::string input = pattern(2049);
  mivo::Blake3 h = mivo::Blake3::keyed(vector_key());
  h.update(std::string_view(input).substr(0, 1024));
  // Taken after exactly one full chunk; the remaining 1025 bytes are added afterwards, so
  // finalizing must not alter the state.
  EXPECT_EQ(h.finalize_hex(), find(1024).keyed_hash.substr(0, 64));
  h.update(std::string_view(input).substr(1024));
  EXPECT_EQ(h.finalize_hex(), find(2049).keyed_hash.substr(0, 64));

  // Output bytes past the default length continue the same stream.
  std::vector<std::uint8_t> first(200);
  h.finalize(first);
  EXPECT_EQ(hex(std::span(first).first(131)), find(2049).keyed_hash);

  // The result must equal the keyed hash of empty input: reset drops the data but keeps the key
  // and mode.
  h.reset();
  EXPECT_EQ(h.finalize_hex(), find(0).keyed_hash.substr(0, 64));
}

TEST(Blake3File, streams_a_file_and_reports_a_missing_one) {
  mivo_test::Sandbox box;
  for (std::size_t len : {0u, 1025u, 102400u}) {
    // Stays empty if no vector has this length, so the comparison fails instead of being skipped.
    std::string expected;
    for (const auto& c : vectors().cases) {
      if (c.input_len == len) expected = c.hash.substr(0, 64);
    }
    auto path = box.write("in" + std::to_string(len), pattern(len));
    auto got = mivo::blake3_file_hex(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected) << len;
  }
  auto missing = mivo::blake3_file_hex(box.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "open " + (box.path() / "nope").string() + ": No such file or directory (os error 2)");
  // A directory can be opened but not read, so the error names the read step, unlike the missing
  // file above.
  auto dir = mivo::blake3_file_hex(box.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "read " + box.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
