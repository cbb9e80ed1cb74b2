/*
 * Makes a short clip with ffmpeg and serves it beside an HTML page that embeds it. A handler for
 * the clip counts its fetches and lets the caller's media callback alter the reply.
 */
#include "mivo_test/video_page.hpp"

#include <fstream>
#include <stdexcept>

#include "mivo_test/process.hpp"

namespace mivo_test {

namespace fs = std::filesystem;

VideoPage serve_video_page(HttpServer& server, const fs::path& dir, ClipReply media) {
  VideoPage page{dir, server.url("/www/page.html"), dir / "clip.mp4"};
  fs::create_directories(dir);
  // Two seconds at 25 frames per second, so 50 frames; -y overwrites a clip from an earlier call.
  CommandResult made =
      run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2",
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", page.clip.string()});
  if (!made.ok()) throw std::runtime_error("make the clip: " + (made.err.empty() ? "ffmpeg failed" : made.err));
  std::ofstream(dir / "page.html") << "<html><head><title>Clip Page</title></head>"
                                      "<body><video src=\"clip.mp4\"></video></body></html>";
  server.serve_dir("/www/", dir);
  server.on("/www/clip.mp4", [clip = page.clip, fetches = page.fetches, media](const HttpRequest& request) {
    HttpReply reply{.file = clip};
    // A request for just the first byte is answered without being counted or passed to media.
    if (request.header("range") == std::optional<std::string>("bytes=0-0")) return reply;
    ++*fetches;
    if (media) media(reply);
    return reply;
  });
  return page;
}

}  // namespace mivo_test
