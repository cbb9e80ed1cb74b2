// Request-and-reply prompts: the request names in use, each question's
// payload and answer, and the table of requests that wait for the
// interface's answer, keyed by a fresh request id. The Core asks through it
// (Core::request_user_consent and friends) and routes answers into it
// (Core::respond_event).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// "ffmpeg_install": FFmpeg may be installed before a merge or a conversion.
struct FfmpegInstallPrompt {
  std::string message;
  std::string title = "Install FFmpeg";
  std::string url;  // where the user may read about the download
};

constexpr auto json_shape(json::Type<FfmpegInstallPrompt>) {
  using json::field;
  using P = FfmpegInstallPrompt;
  return json::record<P>("FfmpegInstallPrompt", field("message", &P::message), field("title", &P::title),
                         field("url", &P::url));
}

// "file_exists" of a page's download: its finished file is there already.
struct MediaFileExistsPrompt {
  std::string file_created;  // a date-time text, empty when unknown
  std::uint64_t file_size = 0;
  std::string filename;
  std::string message;
  std::string title = "File Already Exists";
};

constexpr auto json_shape(json::Type<MediaFileExistsPrompt>) {
  using json::field;
  using P = MediaFileExistsPrompt;
  return json::record<P>("MediaFileExistsPrompt", field("file_created", &P::file_created),
                         field("file_size", &P::file_size), field("filename", &P::filename),
                         field("message", &P::message), field("title", &P::title));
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

// "folder_permission": the single-file download may not open its file.
struct FolderPermissionPrompt {
  std::string path;
};

constexpr auto json_shape(json::Type<FolderPermissionPrompt>) {
  return json::record<FolderPermissionPrompt>("FolderPermissionPrompt",
                                              json::field("path", &FolderPermissionPrompt::path));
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

// One question, tagged by its request name: {"name": ..., "payload": {...}}.
using PromptVariant = std::variant<BrowserDownloadPrompt, AlbumFolderPrompt, FfmpegInstallPrompt, MediaFileExistsPrompt,
                                   FileExistsPrompt, FolderPermissionPrompt, CredentialPrompt>;

struct Prompt : PromptVariant {
  using PromptVariant::PromptVariant;

  // The request name ("ffmpeg_install").
  std::string_view name() const;
};

constexpr auto json_shape(json::Type<Prompt>) {
  using json::alternative;
  namespace n = request_name;
  return json::tagged<Prompt>(
             "Prompt", "name", alternative<BrowserDownloadPrompt>(n::kBrowserDownloadConfirm),
             alternative<AlbumFolderPrompt>(n::kAlbumFolderConfirm),
             alternative<FfmpegInstallPrompt>(n::kFfmpegInstall), alternative<MediaFileExistsPrompt>(n::kFileExists),
             alternative<FileExistsPrompt>(n::kFileExists), alternative<FolderPermissionPrompt>(n::kFolderPermission),
             alternative<CredentialPrompt>(n::kCredentialRequired))
      .content_under("payload");
}

// The answers, as the interface sends them: only the keys the asker reads;
// a key that is missing or of another type counts as absent.

// "accepted" alone: "ffmpeg_install" and a page's "file_exists".
struct ConsentAnswer {
  bool accepted = false;
};

constexpr auto json_shape(json::Type<ConsentAnswer>) {
  return json::record<ConsentAnswer>("ConsentAnswer", json::field("accepted", &ConsentAnswer::accepted)).lenient();
}

// "browser_download_confirm": the user's file name, folder and formats.
struct BrowserDownloadAnswer {
  bool accepted = false;
  std::optional<std::string> filename;
  std::optional<std::string> download_dir;
  bool trust_site = false;
  bool audio_only = false;
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::optional<std::vector<std::string>> subtitle_langs;
};

constexpr auto json_shape(json::Type<BrowserDownloadAnswer>) {
  using json::field;
  using A = BrowserDownloadAnswer;
  return json::record<A>("BrowserDownloadAnswer", field("accepted", &A::accepted), field("filename", &A::filename),
                         field("download_dir", &A::download_dir), field("trust_site", &A::trust_site),
                         field("audio_only", &A::audio_only), field("video_format_id", &A::video_format_id),
                         field("audio_format_id", &A::audio_format_id), field("subtitle_langs", &A::subtitle_langs))
      .lenient();
}

// "album_folder_confirm": the folder the album goes into.
struct AlbumFolderAnswer {
  bool accepted = false;
  std::optional<std::string> folder_name;
};

constexpr auto json_shape(json::Type<AlbumFolderAnswer>) {
  using json::field;
  return json::record<AlbumFolderAnswer>("AlbumFolderAnswer", field("accepted", &AlbumFolderAnswer::accepted),
                                         field("folder_name", &AlbumFolderAnswer::folder_name))
      .lenient();
}

// The single-file download's "file_exists": "action" ("cancel",
// "overwrite", anything else resumes), else the dialog's "accepted".
struct FileExistsAnswer {
  std::optional<std::string> action;
  std::optional<bool> accepted;
};

constexpr auto json_shape(json::Type<FileExistsAnswer>) {
  using json::field;
  return json::record<FileExistsAnswer>("FileExistsAnswer", field("action", &FileExistsAnswer::action),
                                        field("accepted", &FileExistsAnswer::accepted))
      .lenient();
}

// "credential_required": both texts, or the probe fails.
struct CredentialAnswer {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

constexpr auto json_shape(json::Type<CredentialAnswer>) {
  using json::field;
  return json::record<CredentialAnswer>("CredentialAnswer", field("username", &CredentialAnswer::username),
                                        field("password", &CredentialAnswer::password))
      .lenient();
}

// The answer `reply` gives: every key absent for a reply that is no object.
template <class A>
A answer_of(const nlohmann::json& reply);

// Request id to the one-slot channel its requester waits on.
class PendingReplies {
 public:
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
  mutable std::shared_mutex mutex_;
  std::map<std::string, OneShotSender<nlohmann::json>, std::less<>> entries_;
};

}  // namespace mivo
