/*
 * Runs the thumbnail cache against local HTTP servers and checks two ways in: fetching an image by
 * URL and storing one from base64 text. Fetched images are filed under the BLAKE3 hash of the URL
 * with an extension taken from the Content-Type, while base64 images are filed under the hash of
 * their decoded bytes. The fixture starts the core before each test and holds one server, whose
 * request log shows whether the cache or the network answered. Free functions for site comparison,
 * signature detection and file ownership are tested beside these paths.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "mivo/base64.hpp"
#include "mivo/blake3.hpp"
#include "mivo_test/http_server.hpp"

namespace core_test {
namespace {

using mivo_test::HttpReply;
using mivo_test::HttpServer;

// The length counts the 8 signature bytes plus the 11 of "rest-of-png", 19 in all. The tail is no
// real image data, so these tests depend on the signature and not on a decodable picture.
const std::string kPng("\x89PNG\r\n\x1a\nrest-of-png", 19);
const std::string kJpeg("\xFF\xD8\xFF\xE0jpeg", 8);

class ThumbnailsTest : public CoreTest {
 protected:
  void SetUp() override { start(); }
  fs::path cache() const { return data_dir() / "thumbnails"; }
  // Counts the entries directly inside the cache folder. A folder that does not exist sets the
  // error code and ends the loop before its first step, so the result is 0 instead of an
  // exception. The tests of failed fetches therefore pass whether or not the folder was created.
  std::size_t cached_files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(cache(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  HttpServer server;
};

TEST_F(ThumbnailsTest, an_image_is_fetched_once_and_then_served_from_the_cache) {
  server.on("/t.png", HttpReply{.headers = {{"Content-Type", "image/png"}}, .body = kPng});
  const std::string url = server.url("/t.png");
  auto first = core().fetch_thumbnail_path(url, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  // The file name comes from the URL alone, so a caller can work out the path before fetching.
  // Headers and the page address are no part of the key, which is what the second call below
  // relies on.
  EXPECT_EQ(*first, (cache() / (mivo::blake3_hex(url) + ".png")).string());
  EXPECT_EQ(mivo_test::Sandbox::read(*first), kPng);
  EXPECT_EQ(core().thumb_key(url), mivo::blake3_hex(url));

  auto again = core().fetch_thumbnail_path_with_headers(url, {{"Cookie", "a=1"}}, "https://elsewhere/");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "different headers and page change nothing";
  EXPECT_EQ(server.count("/t.png"), 1u);
  EXPECT_EQ(cached_files(), 1u) << "no temporary file is left";
}

// The lookup has to match a finished file name exactly. Accepting whatever starts with the key
// would return one of the two leftovers here, and the request count of 1 shows that the image was
// really fetched.
TEST_F(ThumbnailsTest, a_partial_file_beside_the_key_is_not_taken_for_the_image) {
  server.on("/t.png", HttpReply{.headers = {{"Content-Type", "image/png"}}, .body = kPng});
  const std::string url = server.url("/t.png");
  const std::string key = mivo::blake3_hex(url);
  // What an interrupted write or a stray copy leaves behind.
  sandbox().write("data/thumbnails/" + key + ".png.part", "half an ima");
  sandbox().write("data/thumbnails/" + key + ".png~", "old");

  auto fetched = core().fetch_thumbnail_path(url, std::nullopt);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, (cache() / (key + ".png")).string());
  EXPECT_EQ(mivo_test::Sandbox::read(*fetched), kPng);
  EXPECT_EQ(server.count("/t.png"), 1u);
}

// The type is compared as a whole and case-sensitively: a parameter after "image/jpeg" or the
// spelling "IMAGE/PNG" already gives ".bin". Each reply carries JPEG bytes, so the ".bin" rows
// also show that a fetched image is not named by its signature, unlike a base64 image without a
// MIME type.
TEST_F(ThumbnailsTest, the_extension_follows_the_content_type_exactly) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"image/jpeg", ".jpg"},  {"image/jpg", ".jpg"}, {"image/gif", ".gif"},
      {"image/webp", ".webp"}, {"image/png", ".png"}, {"image/jpeg; charset=binary", ".bin"},
      {"IMAGE/PNG", ".bin"},   {"text/html", ".bin"}, {std::nullopt, ".bin"},
  };
  // Numbers the paths so that each case has its own URL and thus its own cache key. The nine cases
  // give /img0 to /img8, and /img8 is the one without a Content-Type that is asked for again after
  // the loop.
  int n = 0;
  for (const auto& [type, extension] : cases) {
    const std::string path = "/img" + std::to_string(n++);
    HttpReply reply{.body = kJpeg};
    if (type) reply.headers = {{"Content-Type", *type}};
    server.on(path, reply);
    auto stored = core().fetch_thumbnail_path(server.url(path), std::nullopt);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(fs::path(*stored).extension().string(), extension) << type.value_or("(none)");
  }
  // A ".bin" image keeps being answered from the cache.
  const std::string bin_url = server.url("/img8");
  EXPECT_EQ(fs::path(*core().fetch_thumbnail_path(bin_url, std::nullopt)).extension(), ".bin");
  EXPECT_EQ(server.count("/img8"), 1u);
}

TEST_F(ThumbnailsTest, a_failed_status_stores_nothing) {
  server.on("/missing", HttpReply{.status = 404, .body = "nope"});
  auto result = core().fetch_thumbnail_path(server.url("/missing"), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "http status 404 Not Found");
  EXPECT_EQ(cached_files(), 0u);
}

// The page and the image share one server, so the cookie may be sent. Headers that describe the
// connection or the body are dropped: a captured Range, for instance, could turn the answer into a
// fragment, and that fragment would be cached as the image.
TEST_F(ThumbnailsTest, sends_user_agent_referrer_and_the_captured_headers_it_may_send) {
  server.on("/t.jpg", HttpReply{.headers = {{"Content-Type", "image/jpeg"}}, .body = kJpeg});
  const std::string page = server.url("/watch?v=1");
  auto stored = core().fetch_thumbnail_path_with_headers(server.url("/t.jpg"),
                                                         {{"Host", "evil"},
                                                          {"Range", "bytes=0-1"},
                                                          {"Content-Type", "x"},
                                                          {"Content-Length", "9"},
                                                          {"Cookie", "sid=42"},
                                                          {"Accept-Language", "de"},
                                                          {"User-Agent", "Captured/1"}},
                                                         page);
  ASSERT_TRUE(stored) << stored.error();
  auto requests = server.requests("/t.jpg");
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.header("Cookie"), "sid=42") << "the page's own site may get its cookie";
  EXPECT_EQ(request.header("Accept-Language"), "de");
  EXPECT_EQ(request.header("Referer"), page);
  EXPECT_EQ(request.header("Range"), std::nullopt);
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  // The client derives Host from the image URL, so the captured value "evil" has no influence on
  // it.
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  std::vector<std::string> agents;
  for (const auto& [name, value] : request.headers) {
    // Both spellings are collected because the fixed and the captured agent may be written
    // differently. The order matters too: the checks below expect the fixed agent first.
    if (name == "User-Agent" || name == "user-agent") agents.push_back(value);
  }
  ASSERT_EQ(agents.size(), 2u) << "the captured agent comes after the fixed one";
  EXPECT_TRUE(agents[0].starts_with("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"));
  EXPECT_EQ(agents[1], "Captured/1");
}

// Covers both moments at which credentials could leak: a redirect that leaves the origin, and a
// first request whose page does not match the image. X-Trace is the control header. It must arrive
// each time, which proves that the captured headers were passed on and just the credentials were
// held back.
TEST_F(ThumbnailsTest, credentials_never_reach_another_site_nor_a_redirect_to_another_origin) {
  HttpServer other("127.0.0.2");
  HttpServer other_port;  // the image's host, another server
  other.on("/moved.png", HttpReply{.headers = {{"Content-Type", "image/png"}}, .body = kPng});
  other_port.on("/moved.png", HttpReply{.headers = {{"Content-Type", "image/png"}}, .body = kPng});
  server.on("/hop.png", HttpReply{.status = 302, .headers = {{"Location", other.url("/moved.png")}}});
  server.on("/port-hop.png", HttpReply{.status = 302, .headers = {{"Location", other_port.url("/moved.png")}}});
  server.on("/direct.png", HttpReply{.headers = {{"Content-Type", "image/png"}}, .body = kPng});
  const mivo::ThumbnailHeaders captured = {
      {"Cookie", "sid=1"}, {"Authorization", "Bearer t"}, {"Proxy-Authorization", "Basic x"}, {"X-Trace", "7"}};

  ASSERT_TRUE(core().fetch_thumbnail_path_with_headers(server.url("/hop.png"), captured, server.url("/page")));
  auto first_hop = server.requests("/hop.png");
  ASSERT_EQ(first_hop.size(), 1u);
  // The first hop has to carry the credentials. Otherwise their absence on the second hop would
  // prove nothing about redirects.
  EXPECT_EQ(first_hop[0].header("Authorization"), "Bearer t");
  auto second_hop = other.requests("/moved.png");
  ASSERT_EQ(second_hop.size(), 1u);
  EXPECT_EQ(second_hop[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(second_hop[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(second_hop[0].header("Proxy-Authorization"), std::nullopt);
  EXPECT_EQ(second_hop[0].header("X-Trace"), "7");

  ASSERT_TRUE(core().fetch_thumbnail_path_with_headers(server.url("/port-hop.png"), captured, server.url("/page")));
  auto port_hop = other_port.requests("/moved.png");
  ASSERT_EQ(port_hop.size(), 1u);
  EXPECT_EQ(port_hop[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(port_hop[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(port_hop[0].header("X-Trace"), "7");

  struct Page {
    std::string url;
    const char* why;
  };
  const Page pages[] = {
      {"https://video.example/w", "the page is on another site"},
      {"http://localhost:" + std::to_string(server.port()) + "/w", "the page is on another host"},
      {"https://127.0.0.1/w", "the page came over https, the image would go in clear text"},
  };
  for (const auto& page : pages) {
    server.clear_log();
    // The three rounds ask for the same URL, and a cached file would answer the second and third
    // without a request. Emptying the log as well keeps the expected number of requests at 1 per
    // round.
    fs::remove_all(cache());
    ASSERT_TRUE(core().fetch_thumbnail_path_with_headers(server.url("/direct.png"), captured, page.url));
    auto direct = server.requests("/direct.png");
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].header("Cookie"), std::nullopt) << page.why;
    EXPECT_EQ(direct[0].header("Authorization"), std::nullopt) << page.why;
    EXPECT_EQ(direct[0].header("X-Trace"), "7");
  }
}

// An empty string is a page address that is present but blank, which is not the same argument as
// std::nullopt. It has no host to compare with the image's, so the cookie is withheld even though
// nothing names a foreign site.
TEST_F(ThumbnailsTest, an_empty_page_address_adds_no_referrer_and_sends_no_credentials) {
  server.on("/t.gif", HttpReply{.headers = {{"Content-Type", "image/gif"}}, .body = "GIF89a"});
  ASSERT_TRUE(core().fetch_thumbnail_path_with_headers(server.url("/t.gif"), {{"Cookie", "a"}}, std::string()));
  auto requests = server.requests("/t.gif");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Referer"), std::nullopt);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

TEST_F(ThumbnailsTest, refuses_other_schemes_bad_headers_and_oversized_images) {
  auto file = core().fetch_thumbnail_path("file:///etc/passwd", std::nullopt);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "unsupported URL scheme: file");
  EXPECT_FALSE(core().fetch_thumbnail_path("not a url", std::nullopt));

  server.on("/t.png", HttpReply{.body = kPng});
  // The CR LF in the value would end the header and begin a second one on the wire. The fetch
  // fails before anything is sent, as the request count of 0 below shows, and the error names the
  // header without repeating its value.
  auto bad =
      core().fetch_thumbnail_path_with_headers(server.url("/t.png"), {{"X-Bad", "a\r\nInjected: 1"}}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid header: X-Bad");
  EXPECT_EQ(server.count("/t.png"), 0u);

  // 9 MiB is 9,437,184 bytes and so over the limit of 8,388,608, which is 8 MiB. The final count
  // of cached files covers this body as well as the refused requests before it.
  server.on("/huge.png", HttpReply{.body = std::string(9 * 1024 * 1024, 'x')});
  auto huge = core().fetch_thumbnail_path(server.url("/huge.png"), std::nullopt);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "thumbnail larger than 8388608 bytes");
  EXPECT_EQ(cached_files(), 0u);
}

// The extension comes from the MIME type if the data header has one, even an empty one, and from
// the signature otherwise. So "data:;base64," leads to ".bin" for PNG bytes, while "data:," with
// the same bytes leads to ".png". The key is the hash of the decoded bytes, so the text around
// them does not change it.
TEST_F(ThumbnailsTest, base64_images_are_named_by_their_bytes) {
  const std::string png64 = mivo::base64_encode(kPng);
  const std::string jpeg64 = mivo::base64_encode(kJpeg);
  struct Case {
    std::string text;
    std::string bytes;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64," + jpeg64, kJpeg, ".png"},  // the header wins over the bytes
      {jpeg64, kJpeg, ".jpg"},
      {png64, kPng, ".png"},
      {"data:;base64," + png64, kPng, ".bin"},  // an empty MIME type
      {"data:," + png64, kPng, ".png"},         // no MIME type: the bytes decide
      {"data:image/webp," + mivo::base64_encode("RIFF1234WEBPVP8 "), "RIFF1234WEBPVP8 ", ".webp"},
      {mivo::base64_encode("ab"), "ab", ".bin"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Several cases end at the same path: the bare PNG text and the one after "data:," both give
    // the hash of kPng with ".png". Without clearing, the later one would find the earlier file
    // and prove nothing about its own write.
    fs::remove_all(cache(), ec);
    auto stored = core().store_thumbnail_base64(c.text);
    ASSERT_TRUE(stored) << c.text << ": " << stored.error();
    EXPECT_EQ(*stored, (cache() / (mivo::blake3_hex(c.bytes) + c.extension)).string()) << c.text;
    EXPECT_EQ(mivo_test::Sandbox::read(*stored), c.bytes);
  }
}

TEST_F(ThumbnailsTest, storing_an_image_twice_writes_it_once_and_bad_base64_fails) {
  const std::string text = mivo::base64_encode(kPng);
  auto first = core().store_thumbnail_base64(text);
  ASSERT_TRUE(first);
  { std::ofstream(*first, std::ios::trunc) << "marker"; }
  auto second = core().store_thumbnail_base64(text);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(mivo_test::Sandbox::read(*second), "marker") << "an existing file is left alone";

  // A line feed inside the text is an error and is not skipped. The decoder's own message is
  // passed through unchanged, so the expected text is taken from the decoder instead of being
  // written out here.
  auto broken = core().store_thumbnail_base64("iVBO\nRw0KGgo=");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, mivo::base64_decode("iVBO\nRw0KGgo=").error());
}

// Ownership needs several things at once: a name made of a 64-character key and an image
// extension, a place directly in the folder, and a real location inside it. Each refused path
// below breaks at least one of them.
TEST_F(ThumbnailsTest, the_cache_owns_only_key_named_files_directly_inside_it) {
  auto stored = core().store_thumbnail_base64(mivo::base64_encode(kPng));
  ASSERT_TRUE(stored);
  mivo::ThumbnailCache cache_view(cache());
  EXPECT_TRUE(cache_view.owns(*stored));
  // Sixty-four times 'a' has the form of a BLAKE3 hash in hex, so the name of the link passes.
  // That leaves the link's target, outside the folder, as the reason for the refusal.
  const fs::path link = cache() / (std::string(64, 'a') + ".png");
  const fs::path outside = sandbox().write("victim.png", "keep me");
  fs::create_symlink(outside, link);
  EXPECT_FALSE(cache_view.owns(link)) << "a link leading out of the cache";
  EXPECT_FALSE(cache_view.owns(sandbox().write("data/thumbnails/notakey.png", "x")));
  EXPECT_FALSE(cache_view.owns(sandbox().write("data/thumbnails/sub/" + std::string(64, 'b') + ".png", "x")));
  EXPECT_FALSE(cache_view.owns(cache() / ".." / "thumbnails" / "missing.png"));
  EXPECT_FALSE(cache_view.owns(sandbox().write("data/thumbnails/" + std::string(64, 'c') + ".exe", "x")));
}

// Hosts are compared by registrable domain, without regard to case. "co.uk" is a public suffix, so
// one.co.uk and two.co.uk are strangers although they share two labels. IP addresses have no such
// domain and must be equal as a whole, and two empty hosts do not match each other.
TEST(SameSite, hosts_of_one_registrable_domain_belong_together) {
  EXPECT_TRUE(mivo::same_site_hosts("img.video.example", "www.video.example"));
  EXPECT_TRUE(mivo::same_site_hosts("Video.Example", "video.example"));
  EXPECT_TRUE(mivo::same_site_hosts("a.b.example.co.uk", "example.co.uk"));
  EXPECT_FALSE(mivo::same_site_hosts("one.co.uk", "two.co.uk"));
  EXPECT_FALSE(mivo::same_site_hosts("video.example", "video.example.evil"));
  EXPECT_FALSE(mivo::same_site_hosts("127.0.0.1", "127.0.0.2"));
  EXPECT_TRUE(mivo::same_site_hosts("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(mivo::same_site_hosts("", ""));
}

// A signature has to be complete: 7 of the 8 PNG bytes or 2 of the 3 JPEG bytes give ".bin". For
// WebP, "WEBP" must stand at offset 8, after "RIFF" and four size bytes that may hold anything, so
// "RIFFWEBP" fails.
TEST(ThumbnailExtensions, bytes_are_recognised_by_their_signatures) {
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes(kPng), ".png");
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes(std::string("\x89PNG\r\n\x1a", 7)), ".bin") << "needs all 8 bytes";
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes("\xFF\xD8\xFF"), ".jpg");
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes("GIF87a"), ".gif");
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes("RIFF----WEBP"), ".webp");
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes("RIFF----WAVE"), ".bin");
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes("RIFFWEBP"), ".bin");
  EXPECT_EQ(mivo::thumbnail_ext_for_bytes("\xFF\xD8"), ".bin");
}

}  // namespace
}  // namespace core_test
