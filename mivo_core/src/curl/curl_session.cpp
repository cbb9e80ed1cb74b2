#include "mivo/curl_session.hpp"

#include <array>
#include <mutex>

namespace mivo {

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlShare::State {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<State*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

CurlShare::CurlShare() : state_(std::make_unique<State>()) {
  curl_global_once();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, state_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  state_->share = share;
}

CurlShare::~CurlShare() {
  // Closes the connections still kept open.
  if (state_->share != nullptr) curl_share_cleanup(state_->share);
}

CURLSH* CurlShare::get() const { return state_->share; }

CurlEasy::CurlEasy(const CurlShare* share) {
  curl_global_once();
  handle_ = curl_easy_init();
  if (handle_ != nullptr && share != nullptr && share->get() != nullptr) {
    curl_easy_setopt(handle_, CURLOPT_SHARE, share->get());
  }
}

CurlEasy::~CurlEasy() {
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

}  // namespace mivo
