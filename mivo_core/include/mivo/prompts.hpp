// Request-and-reply prompts: the table of requests that wait for the
// interface's answer, keyed by a fresh request id, and the request names in
// use. The Core asks through it (Core::request_user_consent and friends)
// and routes answers into it (Core::respond_event).
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "mivo/sync.hpp"

namespace mivo {

// The request names of the prompts, as the interface knows them.
namespace request_name {
inline constexpr std::string_view kBrowserDownloadConfirm = "browser_download_confirm";
inline constexpr std::string_view kAlbumFolderConfirm = "album_folder_confirm";
inline constexpr std::string_view kFfmpegInstall = "ffmpeg_install";
inline constexpr std::string_view kFileExists = "file_exists";
inline constexpr std::string_view kFolderPermission = "folder_permission";
inline constexpr std::string_view kCredentialRequired = "credential_required";
}  // namespace request_name

// Request id to the one-slot channel its requester waits on.
class PendingReplies {
 public:
  PendingReplies() = default;
  PendingReplies(const PendingReplies&) = delete;
  PendingReplies& operator=(const PendingReplies&) = delete;

  // Makes a fresh version-4 request id, inserts its entry (replacing one of
  // the same id) and returns the id with the receiving end to wait on.
  std::pair<std::string, OneShotReceiver<nlohmann::json>> open();

  // Removes the entry of `id` and hands it `reply`. True when an entry was
  // there (whether or not its waiter still took the value).
  bool respond(std::string_view id, nlohmann::json reply);

  // Removes the entry of `id` if it is still there (the waiter gave up).
  void forget(std::string_view id);

  // Entries currently waiting.
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, OneShotSender<nlohmann::json>, Hash, std::equal_to<>> entries_;
};

// The reply text of respond_event as a JSON value; text that is not valid
// JSON becomes an empty object.
nlohmann::json reply_from_text(std::string_view text);

// True only for an object whose member "accepted" is the JSON value true.
bool reply_accepted(const nlohmann::json& reply);

}  // namespace mivo
