// Signatures made by Debian's minisign tool with key pairs generated for
// this run (no private key lives in the repository), checked by our reader.
#include "mivo/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mivo/base64.hpp"
#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

using mivo_test::Sandbox;

// The public half is kept as text because the tests hand it to the parser; the secret half stays a
// path because just the minisign tool reads it.
struct KeyPair {
  std::string public_file;  // text of the .pub file
  std::filesystem::path secret;
};

// The name keeps several pairs apart in one sandbox. -W makes a secret key without a password, so
// neither this call nor a later signing stops at a prompt. A failed run is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns a value.
KeyPair make_key_pair(const Sandbox& box, const std::string& name) {
  const auto pub = box.file(name + ".pub");
  const auto sec = box.file(name + ".key");
  auto r = mivo_test::run_command({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  EXPECT_TRUE(r.ok()) << "minisign -G failed (is minisign installed?): " << r.err;
  return {Sandbox::read(pub), sec};
}

// Signs `data` and returns the .minisig text; `legacy` makes an "Ed"
// signature of the data itself, otherwise the tool signs the digest ("ED").
std::string sign(const Sandbox& box, const KeyPair& pair, const std::string& data, bool legacy,
                 const std::string& trusted_comment = "release 9.9.9") {
  // Each call writes the same two paths, so a later signature replaces an earlier one on disk.
  // Callers keep the returned text, not the file.
  const auto file = box.write("payload.bin", data);
  const auto sig = box.file("payload.bin.minisig");
  std::vector<std::string> argv{"minisign", "-S",         "-s", pair.secret.string(), "-m", file.string(),
                                "-x",       sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = mivo_test::run_command(argv);
  EXPECT_TRUE(r.ok()) << r.err;
  return Sandbox::read(sig);
}

// Splits at '\n' and keeps a '\r'. A final newline adds no empty element: for "a\nb\n" start
// reaches 4, the size, and the result is {"a", "b"}. An empty text gives no lines, so callers that
// index the result need a text with enough of them.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands one past the
    // size and the loop ends.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Undoes lines() for a text that ends in a newline; a text without one gains it.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Re-encodes line `index` of a signature file after `edit` changed its bytes.
std::string edit_line(const std::string& sig, std::size_t index, void (*edit)(std::string&)) {
  // The edit works on the decoded bytes, so the line is valid base64 again afterwards and the
  // damage gets past decoding to the check a case aims at. The function pointer parameter takes
  // lambdas that capture nothing.
  auto ls = lines(sig);
  auto bytes = mivo::base64_decode(ls.at(index));
  EXPECT_TRUE(bytes) << bytes.error();
  edit(*bytes);
  ls[index] = mivo::base64_encode(*bytes);
  return join(ls);
}

class MinisignTest : public ::testing::Test {
 protected:
  // Must stay above the key pairs: members are initialised in the order of declaration, and
  // make_key_pair writes into this sandbox. Googletest builds a new fixture for each test, so each
  // one has fresh keys.
  Sandbox box;
  KeyPair alice = make_key_pair(box, "alice");
  KeyPair bob = make_key_pair(box, "bob");
  // The length 34 is given because the literal holds a NUL byte, at which a plain C string would
  // end. With the 5000 'x' the data is 5034 bytes long.
  std::string data = std::string("update archive \0 with binary bytes", 34) + std::string(5000, 'x');
};

TEST_F(MinisignTest, PublicKeyReadsFromFileTextBareLineAndCrlf) {
  const auto key_line = lines(alice.public_file).at(1);
  auto from_file = mivo::parse_minisign_public_key(alice.public_file);
  ASSERT_TRUE(from_file) << from_file.error();
  auto bare = mivo::parse_minisign_public_key(key_line);
  ASSERT_TRUE(bare) << bare.error();
  auto crlf = mivo::parse_minisign_public_key(lines(alice.public_file)[0] + "\r\n" + key_line + "\r\n");
  ASSERT_TRUE(crlf) << crlf.error();
  EXPECT_EQ(from_file->key, bare->key);
  EXPECT_EQ(from_file->key_id, bare->key_id);
  EXPECT_EQ(from_file->key, crlf->key);

  // The raw key line is "Ed", the 8-byte id, then the 32-byte key.
  auto raw = mivo::base64_decode(key_line);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(from_file->key_id.data()), 8), raw->substr(2, 8));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(from_file->key.data()), 32), raw->substr(10, 32));
}

TEST_F(MinisignTest, MalformedPublicKeysAreRefused) {
  const auto key_line = lines(alice.public_file).at(1);
  // A sound key line decodes to 42 bytes: 2 + 8 + 32. The cases with 41 and 43 bytes below sit
  // just beside that length.
  auto raw = *mivo::base64_decode(key_line);
  std::string other_algorithm = raw;
  // Turns "Ed" into "EX" and leaves the length at 42, so the algorithm name is the one thing
  // wrong.
  other_algorithm[1] = 'X';
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not base64", "RWQ$$$$"},
      {"short", mivo::base64_encode(raw.substr(0, 41))},
      {"long", mivo::base64_encode(raw + "z")},
      {"other algorithm", mivo::base64_encode(other_algorithm)},
      {"comment line missing its prefix", "a comment\n" + key_line},
      {"three lines", alice.public_file + key_line + "\n"},
  };
  for (const auto& c : cases) {
    auto key = mivo::parse_minisign_public_key(c.text);
    EXPECT_FALSE(key) << c.name;
    // error() may be read just when there is no value, so a key accepted by mistake is reported
    // above and skipped here.
    if (!key) {
      EXPECT_NE(key.error().text.find("invalid public key"), std::string::npos) << c.name << ": " << key.error();
    }
  }
}

TEST_F(MinisignTest, GenuineSignaturesOfBothAlgorithmsVerify) {
  auto key = mivo::parse_minisign_public_key(alice.public_file);
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    const auto sig = sign(box, alice, data, legacy);
    // The first two decoded bytes name the algorithm. Checking them proves that the tool really
    // made both kinds, so the two rounds do not test the same one twice.
    EXPECT_EQ(mivo::base64_decode(lines(sig).at(1))->substr(0, 2), legacy ? "Ed" : "ED");
    auto ok = mivo::verify_minisign(*key, data, sig);
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
    // A file written on another system with CRLF line ends reads the same.
    std::string crlf;
    for (const auto& l : lines(sig)) crlf += l + "\r\n";
    EXPECT_TRUE(mivo::verify_minisign(*key, data, crlf));
  }
}

TEST_F(MinisignTest, EveryTamperingIsDetected) {
  auto key = *mivo::parse_minisign_public_key(alice.public_file);
  auto bob_key = *mivo::parse_minisign_public_key(bob.public_file);
  // Bob's key under Alice's id: the id matches, the key does not.
  auto impostor = bob_key;
  // This gets the key past the id comparison, so the refusal has to come from the signature check
  // itself.
  impostor.key_id = key.key_id;

  for (bool legacy : {false, true}) {
    const auto sig = sign(box, alice, data, legacy);
    auto sig_lines = lines(sig);
    std::string changed_data = data;
    // Index 100 lies in the run of 'x', and flipping the lowest bit makes it 'y'; the length does
    // not change.
    changed_data[100] ^= 1;
    auto changed_comment = sig_lines;
    // The prefix stays, so the line still parses and the global signature is what has to notice
    // the new text.
    changed_comment[2] = "trusted comment: release 10.0.0";
    // The signature line starts with a 2-byte algorithm and an 8-byte key id, so byte 20 falls
    // inside the signature proper.
    auto flip_signature = [](std::string& b) { b[20] ^= 0x01; };
    auto flip_global = [](std::string& b) { b[5] ^= 0x01; };
    // "ED" becomes "Ed" and the reverse. Both are known names, so the file is read, but the
    // signature is then checked against the wrong form of the data: itself instead of its digest,
    // or the other way round.
    auto swap_algorithm = [](std::string& b) { b[1] = b[1] == 'D' ? 'd' : 'D'; };
    auto unknown_algorithm = [](std::string& b) { b[0] = 'X'; };
    auto strip_last_byte = [](std::string& b) { b.pop_back(); };

    // Each case expects part of the message of the check that should refuse it, so a refusal for
    // another reason also fails the test.
    const struct {
      const char* name;
      const mivo::MinisignPublicKey* key;
      std::string data;
      std::string sig;
      const char* error;
    } cases[] = {
        {"data changed", &key, changed_data, sig, "signature verification failed"},
        {"data cut short", &key, data.substr(0, data.size() - 1), sig, "signature verification failed"},
        {"empty data", &key, "", sig, "signature verification failed"},
        {"another key", &bob_key, data, sig, "key id mismatch"},
        {"another key claiming the id", &impostor, data, sig, "signature verification failed"},
        {"trusted comment changed", &key, data, join(changed_comment), "trusted comment verification failed"},
        {"signature bit flipped", &key, data, edit_line(sig, 1, flip_signature), "signature verification failed"},
        {"global signature bit flipped", &key, data, edit_line(sig, 3, flip_global),
         "trusted comment verification failed"},
        {"algorithm swapped", &key, data, edit_line(sig, 1, swap_algorithm), "signature verification failed"},
        {"unknown algorithm", &key, data, edit_line(sig, 1, unknown_algorithm), "unsupported algorithm"},
        {"signature short", &key, data, edit_line(sig, 1, strip_last_byte), "wrong length"},
        {"global signature short", &key, data, edit_line(sig, 3, strip_last_byte), "wrong length"},
        {"trusted comment line missing", &key, data, join({sig_lines[0], sig_lines[1], sig_lines[3]}),
         "invalid signature file"},
        {"not base64", &key, data, join({sig_lines[0], "!!!!", sig_lines[2], sig_lines[3]}), "invalid signature"},
        {"empty file", &key, data, "", "invalid signature file"},
        {"public key instead of signature", &key, data, alice.public_file, "invalid signature file"},
    };
    for (const auto& c : cases) {
      auto verdict = mivo::verify_minisign(*c.key, c.data, c.sig);
      // ASSERT rather than EXPECT, because the next statement reads the error, which exists just
      // when verification failed.
      ASSERT_FALSE(verdict) << c.name << (legacy ? " (legacy)" : " (prehashed)");
      EXPECT_NE(verdict.error().text.find(c.error), std::string::npos)
          << c.name << (legacy ? " (legacy)" : " (prehashed)") << ": " << verdict.error();
    }
  }
}

}  // namespace
