// Digests of files of awkward sizes, compared with the b3sum tool.
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "mivo/blake3.hpp"
#include "mivo_test/sandbox.hpp"

namespace {

std::string b3sum(const std::filesystem::path& file) {
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3B3sum, file_digests_agree_with_b3sum) {
  mivo_test::Sandbox box;
  std::mt19937_64 rng(20240305);
  // Around the 64-byte block, the 1 KiB chunk and the 64 KiB read buffer.
  for (std::size_t len : {0u, 1u, 64u, 1023u, 3073u, 65535u, 65537u, 131072u, 200003u, 1048577u}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    auto path = box.write("f" + std::to_string(len) + ".bin", data);
    auto ours = mivo::blake3_file_hex(path);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(*ours, b3sum(path)) << len;
    EXPECT_EQ(mivo::blake3_hex(data), *ours) << len;
  }
}

}  // namespace
