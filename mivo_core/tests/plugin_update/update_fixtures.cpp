/*
 * Runs the minisign program to make key pairs and signatures, passing everything through files
 * because the tool works on paths. make_keys writes the secret file that sign later reads, and
 * both throw with the tool's output when it fails.
 */
#include "update_fixtures.hpp"

#include <fstream>
#include <stdexcept>

#include "mivo_test/process.hpp"
#include "mivo_test/sandbox.hpp"

namespace mivo_update_test {

namespace fs = std::filesystem;

KeyPair make_keys(const fs::path& dir) {
  fs::create_directories(dir);
  KeyPair k{dir / "key.pub", dir / "key.sec", {}};
  auto made = mivo_test::run_command(
      {"minisign", "-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()});
  if (!made.ok()) throw std::runtime_error("minisign -G: " + made.err + made.out);
  k.public_text = mivo_test::Sandbox::read(k.public_file);
  return k;
}

std::string sign(const KeyPair& key, const fs::path& dir, const std::string& text) {
  const fs::path file = dir / "to-sign.json";
  {
    // The inner scope closes and flushes the stream before minisign reads the file; truncation
    // removes a longer text from an earlier call.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const fs::path sig = dir / "to-sign.json.minisig";
  auto signed_ = mivo_test::run_command(
      {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(), "-x", sig.string()});
  if (!signed_.ok()) throw std::runtime_error("minisign -S: " + signed_.err + signed_.out);
  return mivo_test::Sandbox::read(sig);
}

}  // namespace mivo_update_test
