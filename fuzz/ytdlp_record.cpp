// yt-dlp's information record of a page (the output of the resolver, i.e.
// of a page's own data): the reader must take any text, and what it accepts
// must lead to safe file names and a JSON value that carries no session data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/ytdlp_jobs.hpp"
#include "mivo/ytdlp_media.hpp"
#include "mivo/ytdlp_select.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = mivo::ytdlp::parse_ytdlp_output(text);
  if (!info) return 0;
  for (const auto& s : info->subtitles) FUZZ_CHECK(!s.url.empty());

  auto value = mivo::ytdlp::to_json(*info);
  FUZZ_CHECK(value.contains("title") && value.contains("choices"));
  for (const char* kind : {"video", "audio"}) {
    for (const auto& f : value["choices"][kind]) {
      FUZZ_CHECK(f["http_headers"].empty());
      FUZZ_CHECK(!f.contains("cookies"));
    }
  }
  (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  for (bool audio_only : {false, true}) {
    auto selection = mivo::ytdlp::auto_select_format(*info, audio_only);
    for (const auto& job : mivo::ytdlp::create_job_files(selection)) {
      // Names inside the work folder: never a path separator from the page.
      FUZZ_CHECK(job.file_name.find('/') == std::string::npos);
      FUZZ_CHECK(job.file_name.starts_with("final_video.") || job.file_name.starts_with("final_audio."));
      FUZZ_CHECK(job.headers.at("Accept-Encoding") == "identity");
    }
  }
  return 0;
}
