/*
 * Lets short-lived easy handles reuse the connections, DNS answers and TLS sessions kept in one
 * libcurl share. Both constructors run the process-wide curl setup first, and the share must
 * outlive the handles attached to it.
 */
#include "mivo/curl_session.hpp"

namespace mivo {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One mutex for each kind of shared data, so threads using different kinds don't block each other.
void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

CurlShare::CurlShare() {
  curl_global_once();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  // Curl hands this pointer back to the lock callbacks, so the object must not move while the
  // share lives.
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

CurlShare::~CurlShare() {
  // Closes the connections still kept open.
  if (share_ != nullptr) curl_share_cleanup(share_);
}

CurlEasy::CurlEasy(const CurlShare* share) {
  curl_global_once();
  handle_ = curl_easy_init();
  // Without a usable share the handle still works, with its own connections.
  if (handle_ != nullptr && share != nullptr && share->get() != nullptr) {
    curl_easy_setopt(handle_, CURLOPT_SHARE, share->get());
  }
}

CurlEasy::~CurlEasy() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

}  // namespace mivo
