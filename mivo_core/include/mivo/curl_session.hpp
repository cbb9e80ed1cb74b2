// libcurl handles for the engine's HTTP clients. Every transfer gets an easy
// handle of its own: Debian 12's libcurl 7.88 keeps a pointer into the
// previous response's headers in a reused handle (curl_easy_reset does not
// clear it), and a response whose first header line is folded then reads
// freed memory. What a reused handle gave besides, open connections, the
// DNS cache and TLS sessions, lives in a CurlShare that the transfers of one
// client use in turn.
#pragma once

#include <array>
#include <mutex>

#include <curl/curl.h>

namespace mivo {

// curl_global_init, once per process; every constructor below calls it.
void curl_global_once();

// Connections, DNS entries and TLS sessions shared by the easy handles
// attached to it, with locks, so that handles on several threads may use it.
// It must outlive every handle attached to it.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // Null when libcurl could not make one: the handles then share nothing.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// A fresh easy handle for one transfer, attached to `share` when one is
// given, cleaned up when it goes.
class CurlEasy {
 public:
  explicit CurlEasy(const CurlShare* share = nullptr);
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // Null when libcurl could not make one.
  CURL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  CURL* handle_ = nullptr;
};

}  // namespace mivo
