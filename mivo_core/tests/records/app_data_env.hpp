// Points the application-data folder into a sandbox and hides any session
// bus, so the user's key comes from a key file inside the sandbox.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "mivo_test/sandbox.hpp"

class AppDataEnv {
 public:
  AppDataEnv() : saved_data_(get("MIVO_APP_DATA_DIR")), saved_bus_(get("DBUS_SESSION_BUS_ADDRESS")) {
    ::setenv("MIVO_APP_DATA_DIR", sandbox_.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~AppDataEnv() {
    restore("MIVO_APP_DATA_DIR", saved_data_);
    restore("DBUS_SESSION_BUS_ADDRESS", saved_bus_);
  }
  AppDataEnv(const AppDataEnv&) = delete;
  AppDataEnv& operator=(const AppDataEnv&) = delete;

  const mivo_test::Sandbox& sandbox() const { return sandbox_; }
  std::filesystem::path key_folder() const { return sandbox_.path() / "app.corvalent.mivo"; }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  mivo_test::Sandbox sandbox_;
  std::optional<std::string> saved_data_;
  std::optional<std::string> saved_bus_;
};
