/*
 * Turns media info into JSON for the interface, first removing the HTTP headers and cookies from
 * the default choice and from every offered format.
 */
#include "mivo/ytdlp_media.hpp"

#include "mivo/json_writer.hpp"

namespace mivo::ytdlp {
namespace {

template <class F>
void hide_session(F& format) {
  format.http_headers.clear();
  format.cookies.reset();
}

template <class F>
void hide_session(std::optional<F>& format) {
  if (format) hide_session(*format);
}

}  // namespace

// Taken by value: the caller's MediaInfo keeps the headers and cookies that downloads need.
MediaInfo for_interface(MediaInfo info) {
  if (info.choices.default_choice) {
    hide_session(info.choices.default_choice->video);
    hide_session(info.choices.default_choice->audio);
  }
  for (auto& v : info.choices.video) hide_session(v);
  for (auto& a : info.choices.audio) hide_session(a);
  return info;
}

nlohmann::json to_json(const MediaInfo& info) { return json::to_value(for_interface(info)); }

}  // namespace mivo::ytdlp
