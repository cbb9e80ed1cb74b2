// The meta of a URL task: what the interface (through add_url_task) and the
// browser bridge store with the task, and what one run of it reads. One
// declaration of its keys for every reader and writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/json_record.hpp"

namespace mivo {

struct UrlTaskMeta {
  std::optional<std::string> name;        // the output file's name, without extension
  std::optional<std::string> thumbnail;   // a thumbnail address or a cached file's path
  std::optional<std::string> output_dir;  // the folder of the finished file
  std::optional<std::string> payload;     // the playlist the extension captured
  std::optional<std::string> page_url;    // the page the download came from
  std::optional<bool> audio_only;
  std::optional<std::string> video_format_id;
  std::optional<std::string> audio_format_id;
  std::optional<std::vector<std::string>> subtitle_langs;  // language codes in order of preference
  // The name the task is shown under: the title it was given (yt-dlp's,
  // the stream's, the browser's, the server's file name). Apart from
  // `name`, which a reservation may have numbered ("clip (2)") or made up.
  std::optional<std::string> title;

  bool operator==(const UrlTaskMeta&) const = default;
};

// Keys as stored files hold them; a member without a value is not written.
constexpr auto json_shape(json::Type<UrlTaskMeta>) {
  using namespace json;
  using M = UrlTaskMeta;
  return record<M>("UrlTaskMeta", field("name", &M::name).skip_if_none(),
                   field("thumbnail", &M::thumbnail).skip_if_none(), field("output_dir", &M::output_dir).skip_if_none(),
                   field("payload", &M::payload).skip_if_none(), field("page_url", &M::page_url).skip_if_none(),
                   field("audio_only", &M::audio_only).skip_if_none(),
                   field("video_format_id", &M::video_format_id).skip_if_none(),
                   field("audio_format_id", &M::audio_format_id).skip_if_none(),
                   field("subtitle_langs", &M::subtitle_langs).skip_if_none(), field("title", &M::title).skip_if_none())
      .or_default();
}

// Reads a stored meta text. Meta that is absent, not JSON or not an object
// gives an empty record; a key whose value has another type counts as
// absent, and the other keys still count (stored meta of every earlier
// version reads).
UrlTaskMeta read_url_task_meta(const std::optional<std::string>& text);

// The meta's JSON text, keys in declared order.
std::string write_url_task_meta(const UrlTaskMeta& meta);

}  // namespace mivo
