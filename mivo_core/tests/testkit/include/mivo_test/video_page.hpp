// A video page on the scripted server: a page that yt-dlp resolves,
// "page.html" (title "Clip Page"), whose <video> plays "clip.mp4", a 2 s
// 160x120 H.264 clip made by the system's ffmpeg, both served below "/www/".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mivo_test/http_server.hpp"

namespace mivo_test {

struct VideoPage {
  std::filesystem::path dir;   // page.html and clip.mp4
  std::string url;             // of page.html
  std::filesystem::path clip;  // the clip's file
  // The fetches of the clip's media so far (its first-byte probes not counted).
  std::shared_ptr<std::atomic<int>> fetches = std::make_shared<std::atomic<int>>(0);
};

// Shapes the answer to one fetch of the clip's media (a delay, a pace, a
// stall); the reply comes with the clip's file set.
using ClipReply = std::function<void(HttpReply& reply)>;

// Makes the page and its clip in `dir` and serves them on `server`; every
// fetch of the clip's media is answered as `media` shapes it, a probe of its
// first byte ("Range: bytes=0-0") plainly. Throws std::runtime_error with
// ffmpeg's message when the clip cannot be made.
VideoPage serve_video_page(HttpServer& server, const std::filesystem::path& dir, ClipReply media = {});

}  // namespace mivo_test
