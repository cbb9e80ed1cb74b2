// Request-and-reply prompts: the table of requests that wait for the
// interface's answer, keyed by a fresh request id, and the request names in
// use. The Core asks through it (Core::request_user_consent and friends)
// and routes answers into it (Core::respond_event).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"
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

// The payloads of the prompts, as the interface receives them (keys in
// ascending order).

// "browser_download_confirm": a download the browser sent.
struct BrowserDownloadPrompt {
  std::optional<std::string> domain;
  std::string download_dir;
  std::string filename;
  std::string handler;
  std::string message;
  std::string tab_title;
  std::string tab_url;
  std::optional<std::string> thumbnail;
  std::string title = "Download";
  std::string url;
};

constexpr auto json_shape(json::Type<BrowserDownloadPrompt>) {
  using json::field;
  using P = BrowserDownloadPrompt;
  return json::record<P>("BrowserDownloadPrompt", field("domain", &P::domain), field("download_dir", &P::download_dir),
                         field("filename", &P::filename), field("handler", &P::handler), field("message", &P::message),
                         field("tab_title", &P::tab_title), field("tab_url", &P::tab_url),
                         field("thumbnail", &P::thumbnail), field("title", &P::title), field("url", &P::url));
}

// "album_folder_confirm": the folder of a browser session's album.
struct AlbumFolderPrompt {
  std::string default_folder;
  std::string download_dir;
  std::string message;
  std::string session_id;
  std::string tab_title;
  std::string title = "Album Download";
};

constexpr auto json_shape(json::Type<AlbumFolderPrompt>) {
  using json::field;
  using P = AlbumFolderPrompt;
  return json::record<P>("AlbumFolderPrompt", field("default_folder", &P::default_folder),
                         field("download_dir", &P::download_dir), field("message", &P::message),
                         field("session_id", &P::session_id), field("tab_title", &P::tab_title),
                         field("title", &P::title));
}

// "file_exists" of the single-file download: a file is in the way.
struct FileExistsPrompt {
  std::uint64_t existing = 0;  // its size
  std::string path;
  std::uint64_t total = 0;  // the download's size, 0 when unknown
  std::string url;
};

constexpr auto json_shape(json::Type<FileExistsPrompt>) {
  using json::field;
  using P = FileExistsPrompt;
  return json::record<P>("FileExistsPrompt", field("existing", &P::existing), field("path", &P::path),
                         field("total", &P::total), field("url", &P::url));
}

// "credential_required": a server asked for a user name and password;
// `insecure` (only ever true) when they would travel unencrypted.
struct CredentialPrompt {
  std::optional<bool> insecure;
  std::string url;
};

constexpr auto json_shape(json::Type<CredentialPrompt>) {
  using json::field;
  return json::record<CredentialPrompt>("CredentialPrompt",
                                        field("insecure", &CredentialPrompt::insecure).skip_if_none(),
                                        field("url", &CredentialPrompt::url));
}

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
