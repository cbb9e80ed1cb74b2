// A temporary folder for one test, removed with everything in it when the
// Sandbox goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mivo_test {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& path() const { return root_; }
  // `root / relative`, creating the parent folders.
  std::filesystem::path file(std::string_view relative) const;
  // Writes `content` to `root / relative` and returns the full path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path root_;
};

// Path of a file in the shared reference test data folder.
std::filesystem::path testdata(std::string_view name);

}  // namespace mivo_test
