// A folder that takes no new file and lets none of its files be renamed or
// removed, while the files already open in it can still be written: as a
// folder without write permission is to an ordinary user, also for a test
// that runs as root (the immutable attribute, where the file system and the
// test's rights allow it; else the folder's write permission). Thawed at
// the latest when it goes out of scope.
#pragma once

#include <filesystem>
#include <string>

namespace mivo_test {

class FrozenFolder {
 public:
  explicit FrozenFolder(std::filesystem::path folder);
  ~FrozenFolder() { thaw(); }
  FrozenFolder(const FrozenFolder&) = delete;
  FrozenFolder& operator=(const FrozenFolder&) = delete;

  // Whether the folder is frozen; why() says why not.
  bool frozen() const { return frozen_; }
  const std::string& why() const { return why_; }

  void thaw();

 private:
  enum class How { Attribute, Permission };
  std::filesystem::path folder_;
  bool frozen_ = false;
  How how_ = How::Attribute;
  std::string why_;
};

}  // namespace mivo_test
