/*
 * Obtains the playlist of an HLS stream and keeps it on disk so that a later run can resume.
 * obtain_stream answers from the cached playlist when it fits the requested address and its audio
 * cache is there too; otherwise the text comes from the server or the browser's payload, is
 * parsed, and a master is followed to its first variant and that variant's audio. Old caches are
 * renamed to stale files, and a fresh playlist is compared with them to decide whether the
 * segments on disk may stay. The order matters: set aside, fetch, reconcile, save, so a failed
 * fetch leaves the earlier download in place.
 */
#include "mivo/m3u8_source.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include "mivo/base64.hpp"
#include "mivo/debug_log.hpp"
#include "mivo/files.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/m3u8.hpp"
#include "mivo/text.hpp"
#include "mivo/url.hpp"

namespace mivo::m3u8 {
namespace fs = std::filesystem;
namespace {

// Either kind of tag is enough, so a media playlist and a master both pass. The "#EXTM3U" header
// alone does not: it names neither a segment nor a stream.
bool has_playlist_marker(std::string_view text) {
  return text.find("#EXTINF") != std::string_view::npos || text.find("#EXT-X") != std::string_view::npos;
}

// Inflates a whole zlib stream held in memory, or gives nullopt when it is not zlib, is damaged,
// stops early or grows past kMaxPlaylistBytes. Partial output is never returned.
std::optional<std::string> inflate_zlib(std::string_view data) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // Each round offers zlib an empty 16 KiB buffer and appends what it filled. 40,000 bytes of
  // output take three rounds: 16384, 16384 and 7232.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > kMaxPlaylistBytes) {
      rc = Z_MEM_ERROR;  // a few bytes must not become gigabytes
      break;
    }
    // Spare room in the buffer shows that zlib has nothing more to give, so with no input left the
    // end marker can no longer come. When the buffer is exactly full, output may still be pending
    // and another round is needed.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      rc = Z_BUF_ERROR;  // truncated stream
      break;
    }
  }
  // Each way out of the loop passes here, which frees zlib's state exactly once; the reason for
  // stopping survives in rc, and Z_STREAM_END is the one that counts as success.
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// A path as the log lines show it: quoted, with escapes.
std::string quoted(const fs::path& path) { return json::detail::quoted_debug(utf8_lossy(path.string())); }

// A media segment the server has: a playlist of gaps only has nothing.
bool media_has_segments(const MediaPlaylist& playlist) {
  // An initialization segment does not count either: it describes the media but holds none to
  // play.
  return std::ranges::any_of(playlist.segments, [](const Segment& s) { return !s.is_init && !s.gap; });
}

Failure no_segments() { return Failure(FailureKind::NotAVideo, "playlist has no segments"); }

// For playlists that a master points to. A parse error passes through unchanged, a second master
// is refused instead of being followed, which bounds the depth at one level, and a playlist
// without a usable segment fails as not a video.
Result<MediaPlaylist> only_media(Result<ParseResult> parsed) {
  if (!parsed) return fail(std::move(parsed).error());
  if (std::holds_alternative<std::vector<VariantStream>>(*parsed)) {
    return fail(std::string("nested master playlist not supported"));
  }
  auto playlist = std::get<MediaPlaylist>(std::move(*parsed));
  if (!media_has_segments(playlist)) return fail(no_segments());
  return playlist;
}

// A source without a cancel flag can never be cancelled; the null check comes first because the
// flag is optional.
bool cancelled(const PlaylistSource& source) { return source.cancel && source.cancel->load(); }

// Takes one name=value pair of a query. A pair without '=' is compared whole, since find then
// gives npos and substr keeps everything. The match is exact and case-sensitive.
bool is_delivery_directive(std::string_view pair) {
  const std::string_view name = pair.substr(0, pair.find('='));
  return name == "_HLS_msn" || name == "_HLS_part" || name == "_HLS_skip";
}

}  // namespace

// Removes the HLS delivery directives from the query and leaves the rest of the address alone:
// "a.m3u8?t=1&_HLS_msn=5#x" becomes "a.m3u8?t=1#x".
std::string without_delivery_directives(std::string_view url) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(url);
  const std::size_t hash = url.find('#', question);
  // The query lies between '?' and '#'. In "a?b=1#x" they stand at 1 and 5, which gives a length
  // of 5 - 1 - 1 = 3, "b=1". Without a fragment npos is passed on as the length and the query runs
  // to the end.
  const std::string_view query = url.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1);
  // The other pairs stay exactly as written: a signed query must not change.
  std::vector<std::string_view> kept = split(query, '&');
  if (std::erase_if(kept, is_delivery_directive) == 0) return std::string(url);
  std::string out(url.substr(0, question));
  // When the directives were the whole query the '?' goes with them, so "a?_HLS_skip=YES" becomes
  // "a".
  if (!kept.empty()) out += "?" + fmt::format("{}", fmt::join(kept, "&"));
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

// Downloads a text, treating any status outside 200 to 299 as a failure that carries that status.
// Addresses in the messages go through redact_query, because a query may hold signatures or
// tokens.
Result<std::string> fetch_text(HttpClient& client, const std::string& url, const HeaderMap& headers,
                               const CredentialScope& scope, const HttpOptions& given) {
  HttpOptions options = given;
  // A body limit set by the caller wins and the playlist limit is only the default, whereas the
  // number of attempts is replaced whatever the caller gave.
  if (!options.max_body) options.max_body = kMaxPlaylistBytes;
  options.attempts = kTransientAttempts;
  auto response = client.get(url, headers, scope, options);
  if (!response) {
    const HttpFailure& failure = response.error();
    // Tells a connection that broke while the body was being read from one that never gave an
    // answer; both messages keep the failure they are built from.
    if (failure.in_body) return fail(failure.as(fmt::format("read text {}: {}", redact_query(url), failure.message)));
    return fail(failure.as(fmt::format("fetch {}: {}", redact_query(url), failure.message)));
  }
  if (response->status < 200 || response->status > 299) {
    return fail(Failure::http(static_cast<std::uint16_t>(response->status),
                              fmt::format("fetch {} returned {}", redact_query(url), status_text(response->status))));
  }
  const auto& body = response->body;
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// Turns what the browser handed over into a playlist and its keys. The text may be base64 of zlib
// data, base64 of plain text, or the bare playlist; what comes out may be the playlist itself or a
// JSON object that wraps it. Nullopt means there is nothing usable, and the caller then relies on
// the server alone.
std::optional<DecodedPayload> decode_payload(std::string_view payload) {
  std::string_view trimmed = trim_unicode(payload);
  if (trimmed.empty()) return std::nullopt;
  std::string document;
  if (auto decoded = base64_decode(trimmed)) {
    auto inflated = inflate_zlib(*decoded);
    // Inflating is tried first, and its failure is the normal case for a payload that was not
    // compressed. The decoded bytes then stand for themselves, provided that they are valid UTF-8.
    if (inflated && !inflated->empty()) {
      document = std::move(*inflated);
    } else if (is_valid_utf8(*decoded)) {
      document = std::move(*decoded);
    } else {
      return std::nullopt;
    }
  } else if (has_playlist_marker(trimmed)) {
    document = std::string(trimmed);
  } else {
    return std::nullopt;
  }

  // The JSON form holds the text under "playlist" and, optionally, an object "keys" that maps a
  // key's address to its base64 bytes. An object without a usable "playlist" falls through to the
  // plain check below.
  if (auto value = json::parse_value(document); value && value->is_object()) {
    auto playlist = value->find("playlist");
    if (playlist != value->end() && playlist->is_string() &&
        has_playlist_marker(playlist->get_ref<const std::string&>())) {
      DecodedPayload result;
      result.playlist = playlist->get<std::string>();
      auto keys = value->find("keys");
      if (keys != value->end() && keys->is_object()) {
        for (const auto& [key_url, encoded] : keys->items()) {
          // A key that is not a string or not base64 is left out without failing the payload; the
          // key fetcher then downloads it like one that was never captured.
          if (!encoded.is_string()) continue;
          auto bytes = base64_decode(encoded.get_ref<const std::string&>());
          if (!bytes) continue;
          result.keys[key_url] = Bytes(bytes->begin(), bytes->end());
        }
      }
      fmt::print(stderr, "[m3u8] payload: playlist {} chars, {} pre-fetched keys\n", result.playlist.size(),
                 result.keys.size());
      return result;
    }
  }
  if (has_playlist_marker(document)) return DecodedPayload{std::move(document), {}};
  return std::nullopt;
}

namespace {

// The key fetcher of a download: answers keys the browser captured, else
// downloads the key (30 s, at most kMaxKeyBytes) with the download's headers;
// a failure carries its kind (HttpStatus, TooLarge, the transport's).
KeyFetcher make_key_fetcher(HeaderMap headers, CredentialScope scope, std::map<std::string, Bytes> prefetched,
                            SharedSpeedLimit speed_limit) {
  // The closure owns its headers, scope, keys and speed limit, so it stays valid after the source
  // it was built from has gone.
  return [headers = std::move(headers), scope = std::move(scope), prefetched = std::move(prefetched),
          speed_limit = std::move(speed_limit)](const std::string& key_url) -> Result<Bytes> {
    // The lookup is by the exact address, query included, so a key captured under a differently
    // signed address is downloaded again.
    if (auto it = prefetched.find(key_url); it != prefetched.end()) {
      fmt::print(stderr, "[m3u8] using pre-fetched key for {} ({} bytes)\n", redact_query(key_url), it->second.size());
      return it->second;
    }
    fmt::print(stderr, "[m3u8] fetching key: {}\n", redact_query(key_url));
    // Each download of a key gets a client of its own, which shares the speed limit of the whole
    // download.
    HttpClient client({}, speed_limit);
    auto response = client.get(key_url, headers, scope, {.max_body = kMaxKeyBytes, .attempts = kTransientAttempts});
    if (!response) {
      fmt::print(stderr, "[m3u8] key fetch error: {}\n", response.error().message);
      return fail(response.error().as(response.error().message));
    }
    if (response->status < 200 || response->status > 299) {
      fmt::print(stderr, "[m3u8] key fetch failed: HTTP {} for {}\n", status_text(response->status),
                 redact_query(key_url));
      return fail(Failure::http(static_cast<std::uint16_t>(response->status), status_text(response->status)));
    }
    fmt::print(stderr, "[m3u8] key fetched: {} bytes\n", response->body.size());
    return std::move(response->body);
  };
}

// Which text of a fetch was a delta update (EXT-X-SKIP), when one was.
enum class DeltaUpdate { None, Payload, Fetched };

// Parses one text of a stream, telling where a delta update came from; an
// exception the parser lets escape becomes the error "{what}: {why}".
Result<ParseResult> parse_text(std::string_view text, const std::string& url, const KeyFetcher& fetcher,
                               std::string_view what, bool from_payload, DeltaUpdate& delta) {
  // The lambda turns a throw into an ordinary error, so that the delta check below runs for both
  // kinds of failure.
  auto parsed = [&]() -> Result<ParseResult> {
    try {
      return parse_playlist(text, url, fetcher);
    } catch (const std::exception& e) {
      return fail(fmt::format("{}: {}", what, e.what()));
    } catch (...) {
      return fail(fmt::format("{}: unknown failure", what));
    }
  }();
  // Written only when parsing failed, and never cleared here: the caller sets it to None before
  // each pass. A text with EXT-X-SKIP that parses well is not reported.
  if (!parsed && is_delta_update(text)) delta = from_payload ? DeltaUpdate::Payload : DeltaUpdate::Fetched;
  return parsed;
}

// One pass from address to parsed stream. With a decoded payload the server is asked first and the
// payload is the fallback; without one a failed fetch ends the pass. `delta` reports whether a
// text that did not parse was a delta update and where it came from.
Result<StreamPlaylists> fetch_stream_once(HttpClient& client, const PlaylistSource& source, DeltaUpdate& delta) {
  std::optional<DecodedPayload> payload;
  // A payload that is blank or cannot be decoded is treated as if none had been given.
  if (source.payload && !trim_unicode(*source.payload).empty()) payload = decode_payload(*source.payload);
  std::map<std::string, Bytes> prefetched = payload ? payload->keys : std::map<std::string, Bytes>{};
  const std::string shown = redact_query(source.url);
  fmt::print(stderr, "[m3u8][dbg] fetch_and_parse: url={} has_payload={} prefetched_keys={}\n", shown,
             payload.has_value(), prefetched.size());

  HttpOptions options;
  options.cancel = source.cancel.get();
  options.max_body = kMaxPlaylistBytes;
  std::string text;
  bool from_payload = false;
  if (payload) {
    // The server's copy is preferred but not waited for beyond this limit. The client is called
    // directly, not through fetch_text, so kTransientAttempts is not applied while a fallback is
    // at hand.
    options.timeout = source.payload_race_timeout;
    auto response = client.get(source.url, source.headers, source.scope, options);
    // Must come before the response is judged: a cancelled request also ends in an error, and
    // would otherwise be taken for a failed fetch and answered with the payload.
    if (cancelled(source)) return fail(Failure::cancelled());
    // Assumed until the server's text proves usable. The flag decides whether a delta update is
    // worth a second pass without the payload.
    from_payload = true;
    if (!response && response.error().kind == FailureKind::TimedOut) {
      fmt::print(stderr, "[m3u8] URL fetch timed out (12s), using extension payload\n");
      text = payload->playlist;
    } else if (!response || response->status < 200 || response->status > 299) {
      fmt::print(stderr, "[m3u8] URL fetch failed ({}), using extension payload\n",
                 !response ? fmt::format("fetch {}: {}", shown, response.error().message)
                           : fmt::format("fetch {} returned {}", shown, status_text(response->status)));
      text = payload->playlist;
    } else {
      std::string fetched =
          utf8_lossy(std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
      // A successful status is not enough, since a server may answer an expired address with a web
      // page. Only a text with the playlist header replaces the payload.
      if (fetched.find("#EXTM3U") != std::string::npos) {
        text = std::move(fetched);
        from_payload = false;
      } else {
        fmt::print(stderr, "[m3u8] URL fetch returned non-M3U8 content, using extension payload\n");
        text = payload->playlist;
      }
    }
  } else {
    fmt::print(stderr, "[m3u8][dbg] fetch_and_parse: no payload, direct fetch\n");
    auto fetched = fetch_text(client, source.url, source.headers, source.scope, options);
    if (cancelled(source)) return fail(Failure::cancelled());
    if (!fetched) return fail(std::move(fetched).error());
    text = std::move(*fetched);
  }

  // The source's address is passed along for the payload's text as well, so relative addresses
  // resolve the same way whichever copy was chosen.
  auto parsed = parse_text(text, source.url,
                           make_key_fetcher(source.headers, source.scope, std::move(prefetched), source.speed_limit),
                           "parse task", from_payload, delta);
  if (!parsed) return fail(std::move(parsed).error());
  // The address was a media playlist itself, so there is no variant to choose and no separate
  // audio to fetch.
  if (auto* media = std::get_if<MediaPlaylist>(&*parsed)) {
    if (!media_has_segments(*media)) return fail(no_segments());
    return StreamPlaylists{std::move(*media), std::nullopt};
  }

  // Only the first variant is used, so the quality of the download depends on the order in which
  // parse_playlist returns them.
  auto& variants = std::get<std::vector<VariantStream>>(*parsed);
  if (variants.empty()) return fail(Failure(FailureKind::NotAVideo, "master playlist has no variants"));
  fmt::print(stderr, "[m3u8][dbg] master playlist, {} variants, best url={}\n", variants.size(),
             redact_query(variants.front().url));
  // A media playlist the master names, fetched and parsed like the master.
  auto fetch_media = [&](const std::string& given_url, std::string_view what) -> Result<MediaPlaylist> {
    // Checked before and after the request: before, to avoid starting it at all, and after, so
    // that an aborted request is reported as cancelled and not as a network failure.
    if (cancelled(source)) return fail(Failure::cancelled());
    const std::string url = without_delivery_directives(given_url);
    auto media_text = fetch_text(client, url, source.headers, source.scope, options);
    if (cancelled(source)) return fail(Failure::cancelled());
    if (!media_text) return fail(std::move(media_text).error());
    return only_media(parse_text(
        *media_text, url, make_key_fetcher(source.headers, source.scope, {}, source.speed_limit), what, false, delta));
  };
  // The short limit of the race ends here. No payload can stand in for a variant or its audio, so
  // these requests get the default timeout.
  options.timeout = HttpOptions{}.timeout;
  auto video = fetch_media(variants.front().url, "parse variant task");
  if (!video) return fail(std::move(video).error());
  StreamPlaylists stream{std::move(*video), std::nullopt};

  if (!variants.front().audio_url) return stream;
  // The variant is video only: its sound is the audio rendition's.
  fmt::print(stderr, "[m3u8][dbg] separate audio rendition, url={}\n",
             redact_query(without_delivery_directives(*variants.front().audio_url)));
  auto audio = fetch_media(*variants.front().audio_url, "parse audio task");
  // Failing audio fails the whole stream; returning the video alone would give a silent download
  // that looks complete.
  if (!audio) return fail(std::move(audio).error());
  stream.audio = std::move(*audio);
  return stream;
}

// fetch_and_parse, with the variant's separate audio rendition.
Result<StreamPlaylists> fetch_and_parse_stream(HttpClient& client, const PlaylistSource& given) {
  // Delivery directives ask for a blocking or delta answer meant for a
  // player that already holds the rest of the stream.
  PlaylistSource source = given;
  source.url = without_delivery_directives(given.url);
  DeltaUpdate delta = DeltaUpdate::None;
  auto stream = fetch_stream_once(client, source, delta);
  // Success, or a failure that has nothing to do with the payload, is final. Only a payload that
  // was a delta update earns a second pass.
  if (stream || delta != DeltaUpdate::Payload) return stream;
  // The browser's copy was a delta update: the server's whole playlist
  // stands in for it.
  fmt::print(stderr, "[m3u8] extension payload is a delta update, fetching the whole playlist\n");
  // Without the payload the second pass takes the direct branch, with its repeated attempts and no
  // race limit. Since no payload is left, this cannot happen twice.
  source.payload.reset();
  delta = DeltaUpdate::None;
  auto whole = fetch_stream_once(client, source, delta);
  // If the server's own text was a delta update too, its parse error is returned as it is. For
  // other failures the message first explains why the payload could not be used.
  if (whole || delta != DeltaUpdate::None) return whole;
  return fail(fmt::format("{}, and the whole playlist could not be fetched: ", kDeltaUpdateError) +
              std::move(whole).error());
}

}  // namespace

// For callers that need the video alone. A separate audio rendition is still fetched, so its
// failure also fails this call, and is then dropped.
Result<MediaPlaylist> fetch_and_parse(HttpClient& client, const PlaylistSource& source) {
  auto stream = fetch_and_parse_stream(client, source);
  if (!stream) return fail(std::move(stream).error());
  return std::move(stream->video);
}

// A file that is missing, unreadable or not a valid playlist gives nullopt, which callers treat as
// having no cache. The existence test serves only the log line, where it tells a missing file from
// one that could not be read.
std::optional<MediaPlaylist> load_cached_playlist(const fs::path& file) {
  std::error_code ec;
  bool exists = fs::exists(file, ec);
  const std::optional<std::string> bytes = read_file(file);
  std::optional<MediaPlaylist> playlist;
  if (bytes) {
    if (auto parsed = playlist_from_json(*bytes)) playlist = std::move(*parsed);
  }
  debug_log(fmt::format("[cache] load {} exists={} read_bytes={} parsed={}", quoted(file), exists,
                        bytes ? fmt::format("Some({})", bytes->size()) : std::string("None"), playlist.has_value()));
  return playlist;
}

Status save_cached_playlist(const fs::path& file, const MediaPlaylist& playlist) {
  std::string json;
  try {
    json = playlist_to_json(playlist);
  } catch (const std::exception& e) {
    return fail(fmt::format("serialize playlist: {}", e.what()));
  }
  // Through a temporary file and a rename: a run stopped mid-write never
  // leaves half a cache that a later run would resume from.
  Status written = replace_file_atomically(file.parent_path(), file.filename().string(), json);
  Status result = written ? Status{} : Status(fail("write playlist cache: " + written.error()));
  debug_log(fmt::format("[cache] save {} bytes={} result={}", quoted(file), json.size(),
                        result ? std::string("Ok(())") : fmt::format("Err(\"{}\")", result.error().text)));
  return result;
}

// Decides whether the segments in segments_dir may be continued with `fresh`. They stay only if
// the stale playlist in work_dir describes the same stream; with another stream, or no readable
// stale playlist, they are deleted. Must run before new segments are written there, or those would
// be deleted as well.
void reconcile_stale_playlist(const fs::path& work_dir, const fs::path& segments_dir, const MediaPlaylist& fresh) {
  std::error_code ec;
  const fs::path stale_file = work_dir / kStalePlaylistFile;
  auto stale = load_cached_playlist(stale_file);
  if (stale) {
    if (same_stream(*stale, fresh)) {
      debug_log(fmt::format("[m3u8] re-captured playlist matches {} segments — keeping partial download",
                            fresh.segments.size()));
    } else {
      debug_log(
          fmt::format("[m3u8] re-captured playlist has {} segments, previous had {} — discarding partial download",
                      fresh.segments.size(), stale->segments.size()));
      fs::remove_all(segments_dir, ec);
    }
    // Removed after either verdict: once `fresh` is accepted, the old playlist must not be used to
    // judge later segments.
    fs::remove(stale_file, ec);
    return;
  }
  // No playlist says which stream the files on disk belong to: they cannot
  // be trusted to be segments of this one.
  std::uint64_t present = count_segment_files(segments_dir);
  if (present > 0) {
    debug_log(fmt::format("[m3u8] no cached playlist describes the {} segments on disk — discarding partial download",
                          present));
    fs::remove_all(segments_dir, ec);
  }
}

Result<MediaPlaylist> obtain_playlist(HttpClient& client, const PlaylistSource& source, const fs::path& work_dir) {
  auto stream = obtain_stream(client, source, work_dir);
  if (!stream) return fail(std::move(stream).error());
  return std::move(stream->video);
}

namespace {

// The fresh road of obtain_stream: fetch and parse, keep the finished
// segments that a stale cache shows to be of the same stream, and cache.
Result<StreamPlaylists> fetch_and_cache_stream(HttpClient& client, const PlaylistSource& source,
                                               const fs::path& work_dir) {
  const fs::path cache_file = work_dir / kPlaylistCacheFile;
  const fs::path audio_dir = work_dir / kAudioDir;
  debug_log(fmt::format("[m3u8] FRESH fetch+parse: url={}", redact_query(source.url)));
  // A failure returns before anything on disk has changed. refresh_stream depends on this to put
  // the old caches back.
  auto fetched = fetch_and_parse_stream(client, source);
  if (!fetched) return fail(std::move(fetched).error());
  StreamPlaylists stream = std::move(*fetched);
  // The address as requested, which obtain_stream later compares with the next request to see
  // whether the cache belongs to it.
  stream.video.source_url = source.url;
  debug_log(fmt::format("[m3u8] parsed {} segments, encrypted={}", stream.video.segments.size(),
                        stream.video.encryption.has_value()));
  reconcile_stale_playlist(work_dir, work_dir / kSegmentsDir, stream.video);
  std::error_code ec;
  if (stream.audio) {
    stream.audio->source_url = stream.audio->base_url;
    // Links the two caches: on resuming, obtain_stream accepts the audio cache only if its
    // base_url equals this value.
    stream.video.audio_url = stream.audio->base_url;
    debug_log(fmt::format("[m3u8] parsed {} audio segments", stream.audio->segments.size()));
    fs::create_directories(audio_dir, ec);
    reconcile_stale_playlist(audio_dir, audio_dir / kSegmentsDir, *stream.audio);
    // The audio cache first: a video cache never names one not written.
    if (auto saved = save_cached_playlist(audio_dir / kPlaylistCacheFile, *stream.audio); !saved) {
      debug_log(fmt::format("[m3u8] could not cache audio playlist: {}", saved.error().text));
      stream.video.audio_url.reset();  // so the video cache alone does not resume
    }
  } else {
    // Audio of an earlier capture that now has none belongs to nothing.
    fs::remove_all(audio_dir, ec);
  }
  // A video cache without an audio address would be resumed as a stream that has no separate
  // sound. Writing none makes the next run fetch both. A failed cache write does not fail the
  // download in either branch.
  if (stream.audio && !stream.video.audio_url) {
    debug_log("[m3u8] playlist cache not written: its audio playlist could not be cached");
  } else if (auto saved = save_cached_playlist(cache_file, stream.video); !saved) {
    debug_log(fmt::format("[m3u8] could not cache playlist: {}", saved.error().text));
  }
  // Puts back the address that was cleared for the cache's sake, so the caller sees the same
  // result whether or not the audio cache could be written.
  if (stream.audio) stream.video.audio_url = stream.audio->base_url;
  return stream;
}

// The video's cache and the audio rendition's beside it.
void set_caches_aside(const fs::path& work_dir) {
  for (const fs::path& folder : {work_dir, work_dir / kAudioDir}) {
    std::error_code ec;
    // A folder without a cache is skipped, which leaves a stale file from an earlier interrupted
    // run in place for the next comparison.
    if (fs::is_regular_file(folder / kPlaylistCacheFile, ec)) {
      fs::rename(folder / kPlaylistCacheFile, folder / kStalePlaylistFile, ec);
    }
  }
}

// The caches set aside for a refresh go back where no playlist replaced them.
void restore_caches(const fs::path& work_dir) {
  for (const fs::path& folder : {work_dir, work_dir / kAudioDir}) {
    std::error_code ec;
    // A cache that exists by now is newer than the stale one and must not be overwritten.
    if (!fs::exists(folder / kPlaylistCacheFile, ec) && fs::is_regular_file(folder / kStalePlaylistFile, ec)) {
      fs::rename(folder / kStalePlaylistFile, folder / kPlaylistCacheFile, ec);
    }
  }
}

}  // namespace

// Makes the next obtain_stream for this name fetch anew, since it finds no cache. The segments are
// not touched here; they are judged against the stale file once the fresh playlist is known.
void stale_cached_playlist(const fs::path& output_dir, const std::string& name) {
  set_caches_aside(work_dir_for(output_dir, name));
}

// Fetches again although a cache exists. On failure the caches return to their places and the
// error is still handed back, leaving it to the caller whether to go on with the old playlist.
Result<StreamPlaylists> refresh_stream(HttpClient& client, const PlaylistSource& source, const fs::path& work_dir) {
  debug_log(fmt::format("[m3u8] REFRESH cached playlist: url={}", redact_query(source.url)));
  set_caches_aside(work_dir);
  auto fresh = fetch_and_cache_stream(client, source, work_dir);
  if (!fresh) {
    debug_log(fmt::format("[m3u8] playlist refresh failed, cache kept: {}", fresh.error().text));
    restore_caches(work_dir);
  }
  return fresh;
}

// The main entry: resumes from the cache if it can, and otherwise fetches and caches. from_cache
// is set on a resumed stream, so the caller can tell that its addresses may be old.
Result<StreamPlaylists> obtain_stream(HttpClient& client, const PlaylistSource& source, const fs::path& work_dir) {
  const fs::path cache_file = work_dir / kPlaylistCacheFile;
  const fs::path audio_dir = work_dir / kAudioDir;
  auto cached = load_cached_playlist(cache_file);
  // The redacted forms are compared, so a difference that redact_query hides, such as a renewed
  // signature, does not count as another stream. A cache that records no address is accepted as it
  // is.
  if (cached && cached->source_url && redact_query(*cached->source_url) != redact_query(source.url)) {
    // The folder holds another stream's download: set it aside so that only
    // segments of the same stream are kept.
    set_caches_aside(work_dir);
    cached.reset();
  }
  std::optional<MediaPlaylist> cached_audio;
  if (cached && cached->audio_url) {
    cached_audio = load_cached_playlist(audio_dir / kPlaylistCacheFile);
    if (!cached_audio || cached_audio->base_url != *cached->audio_url) {
      // Half a stream cannot resume: both are fetched again, and each keeps
      // its segments when its stream is still the same.
      debug_log("[m3u8] cached playlist names an audio playlist that is not cached with it — fetching both");
      set_caches_aside(work_dir);
      cached.reset();
      cached_audio.reset();
    }
  }
  auto stream = [&]() -> Result<StreamPlaylists> {
    if (!cached) return fetch_and_cache_stream(client, source, work_dir);
    if (source.refresh) {
      // A failed refresh is not an error here. `cached` was read into memory before the files were
      // set aside, so the resume below still has it.
      if (auto fresh = refresh_stream(client, source, work_dir)) return fresh;
    }
    debug_log(fmt::format("[m3u8] RESUME from cached playlist: {} segments, url={}", cached->segments.size(),
                          redact_query(source.url)));
    return StreamPlaylists{.video = std::move(*cached), .audio = std::move(cached_audio), .from_cache = true};
  }();
  // Also catches a cancel during a refresh: that failure falls back to the cache and would
  // otherwise come out as a successful resume.
  if (stream && cancelled(source)) return fail(Failure::cancelled());
  return stream;
}

}  // namespace mivo::m3u8
