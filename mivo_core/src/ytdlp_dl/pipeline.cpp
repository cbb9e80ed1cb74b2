#include "mivo/ytdlp_download.hpp"

namespace mivo {

Result<YtdlpResult> download_ytdlp(const std::string&, const std::filesystem::path&, const std::string&,
                                   const std::vector<std::pair<std::string, std::string>>&,
                                   const std::vector<std::string>&, const std::optional<Core>&,
                                   const std::optional<std::string>&, const std::optional<std::string>&,
                                   const std::optional<std::string>&, const std::optional<std::string>&, bool,
                                   SharedFlag, std::uint32_t, const YtdlpEnvironment&) {
  return fail("yt-dlp downloads are not built yet");
}

}  // namespace mivo
