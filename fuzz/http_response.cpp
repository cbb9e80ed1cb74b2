// The answers of a web server to the two HTTP clients of the engine: the
// direct downloader (HEAD, then GET with its resume rules: Range, If-Range,
// 416, 206 and Content-Range) and the HLS engine's client (its own redirect
// hops), each against scripted answers from 127.0.0.1.
//
// Input: one flag byte, then up to four raw answers (status line, headers,
// body) separated by the byte 0xFF. The requests of one run get them in
// turn, the last one repeating; each answer ends its connection. "%A" in an
// answer becomes "127.0.0.1:<port>" of the server asked first, "%B" that of
// a second server, another origin, which serves the same script. Flag bit 0:
// the download starts from a kept partial file of 100 bytes; bit 1: that
// file keeps the validator "v1"; bit 2: the HLS segment is a byte range of
// its resource; bit 3: it is AES-128 encrypted.
//
// Promises: credential headers never reach the other origin, from either
// client; no request carries a header line with a control byte; a done
// download reports the size of its file; a kept validator can be sent back
// as a header value; an HLS answer never holds more than its body limit and
// comes from an http or https address; a segment written as it arrives
// ends as its final file or as a clear error, never as a success without
// its file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "mivo/credential_headers.hpp"
#include "mivo/direct_download.hpp"
#include "mivo/m3u8_http.hpp"
#include "mivo/m3u8_segments.hpp"
#include "mivo/url.hpp"
#include "mivo_test/raw_http_server.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxBody = 4096;

struct Script {
  std::mutex mutex;
  std::vector<std::string> answers;
  std::size_t next = 0;
  std::string first_host;  // "127.0.0.1:<port>" of each server
  std::string other_host;

  std::string answer() {
    std::lock_guard lock(mutex);
    if (answers.empty()) return {};
    std::string text = answers[std::min(next++, answers.size() - 1)];
    for (const auto& [token, host] : {std::pair<std::string_view, std::string_view>{"%A", first_host},
                                      std::pair<std::string_view, std::string_view>{"%B", other_host}}) {
      for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + host.size())) {
        text.replace(at, token.size(), host);
      }
    }
    return text;
  }
};

// The header lines of a request head, after its request line.
std::vector<std::string_view> header_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end;
  }
  return lines;
}

void check_requests(const std::vector<std::string>& heads, bool other_origin) {
  for (const std::string& head : heads) {
    for (std::string_view line : header_lines(head)) {
      FUZZ_CHECK(mivo::is_valid_header_value(line));
      if (other_origin) FUZZ_CHECK(!mivo::is_credential_header(line.substr(0, line.find(':'))));
    }
  }
}

struct World {
  Script script;
  mivo_test::RawHttpServer first{[this](const std::string&) { return script.answer(); }};
  mivo_test::RawHttpServer other{[this](const std::string&) { return script.answer(); }};
  fs::path folder;

  World() {
    script.first_host = "127.0.0.1:" + std::to_string(first.port());
    script.other_host = "127.0.0.1:" + std::to_string(other.port());
    std::string pattern = (fs::temp_directory_path() / "mivo-fuzz-http-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
  }

  void start(std::vector<std::string> answers) {
    std::lock_guard lock(script.mutex);
    script.answers = std::move(answers);
    script.next = 0;
    first.clear_heads();
    other.clear_heads();
  }
};

// Lives for the whole process: the servers keep listening between inputs.
// Its folder goes when the process ends.
World& world() {
  static World* w = [] {
    auto* made = new World;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(world().folder, ec);
    });
    return made;
  }();
  return *w;
}

void run_direct(World& w, std::uint8_t flags) {
  const fs::path output = w.folder / "download.bin";
  std::error_code ec;
  fs::remove(output, ec);
  mivo::clear_resume_validator(output);
  if (flags & 1) {
    std::ofstream(output, std::ios::binary) << std::string(100, 'k');
    if (flags & 2) mivo::write_resume_validator(output, "\"v1\"");
  }

  mivo::DirectDownload request;
  request.url = "http://" + w.script.first_host + "/file.bin";
  request.output = output;
  request.headers = {{"Cookie", "session=1"}, {"Authorization", "Bearer t"}};
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.credentials = mivo::BasicCredentials{"user", "secret"};
  request.limits.connect_timeout = std::chrono::milliseconds(2000);
  request.limits.head_timeout = std::chrono::milliseconds(2000);
  request.limits.total_timeout = std::chrono::milliseconds(4000);
  request.limits.low_speed_time = std::chrono::seconds(2);
  const mivo::DownloadOutcome outcome = mivo::download_to_file_cancellable(request);

  if (const auto* done = std::get_if<mivo::download::Done>(&outcome)) {
    FUZZ_CHECK(fs::file_size(output, ec) == done->bytes && !ec);
  }
  if (const auto* failed = std::get_if<mivo::download::Failed>(&outcome)) FUZZ_CHECK(!failed->report.message.empty());
  if (auto validator = mivo::read_resume_validator(output)) FUZZ_CHECK(mivo::is_valid_header_value(*validator));
  check_requests(w.first.heads(), false);
  check_requests(w.other.heads(), true);
}

void run_hls(World& w) {
  using namespace mivo::m3u8;
  const std::string url = "http://" + w.script.first_host + "/index.m3u8";
  const HeaderMap headers = HeaderMap::from_list(
      {{"Cookie", "session=1"}, {"Authorization", "Bearer t"}, {"X-Api-Key", "k"}, {"Referer", "https://page/"}});
  HttpClient client;
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(4000);
  options.max_body = kMaxBody;
  auto answer = client.get(url, headers, CredentialScope::for_url(url), options);
  if (answer) {
    FUZZ_CHECK(answer->body.size() <= kMaxBody);
    if (answer->status < 200 || answer->status > 299) FUZZ_CHECK(answer->body.empty());
    auto landed = mivo::Url::parse(answer->url);
    FUZZ_CHECK(landed && (landed->scheme() == "http" || landed->scheme() == "https"));
  } else {
    FUZZ_CHECK(!answer.error().message.empty());
  }
  check_requests(w.first.heads(), false);
  check_requests(w.other.heads(), true);
}

// Retries and the sweep without their pauses.
class NoWait final : public mivo::MonotonicClock {
 public:
  duration now() override { return {}; }
  void sleep_for(duration, const std::atomic<bool>*) override {}
};

void run_segment(World& w, std::uint8_t flags) {
  using namespace mivo::m3u8;
  const fs::path folder = w.folder / "segments";
  std::error_code ec;
  fs::remove_all(folder, ec);
  MediaPlaylist playlist;
  playlist.base_url = "http://" + w.script.first_host + "/index.m3u8";
  Segment segment;
  segment.url = "http://" + w.script.first_host + "/s.ts";
  if (flags & 4) segment.byte_range = ByteRange{50, 10};
  if (flags & 8) segment.encryption = EncryptionInfo{"AES-128", Bytes(16, 0), std::nullopt, {}};
  playlist.segments.push_back(segment);
  NoWait clock;
  SegmentJob job;
  job.playlist = &playlist;
  job.headers = {{"Cookie", "session=1"}, {"Authorization", "Bearer t"}};
  job.scope = CredentialScope::for_url(playlist.base_url);
  job.folder = folder;
  job.concurrency = 1;
  job.clock = &clock;
  job.limits.connect_timeout = std::chrono::milliseconds(2000);
  job.limits.low_speed_time = std::chrono::seconds(2);
  auto files = download_segments(job);
  if (files) {
    FUZZ_CHECK(files->size() == 1 && fs::is_regular_file(files->front(), ec));
  } else {
    FUZZ_CHECK(!files.error().text.empty());
  }
  check_requests(w.first.heads(), false);
  check_requests(w.other.heads(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> answers;
  for (std::size_t start = 0; answers.size() < 4;) {
    const std::size_t cut = rest.find('\xFF', start);
    answers.emplace_back(rest.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }

  World& w = world();
  w.start(answers);
  run_direct(w, flags);
  w.start(answers);
  run_hls(w);
  w.start(answers);
  run_segment(w, flags);
  return 0;
}
