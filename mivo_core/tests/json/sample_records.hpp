// Small records in the shapes the engine's modules declare: a settings-like
// record whose keys all default, a rule with required keys, start-up
// arguments read from IPC values, a tagged thumbnail request, events, and a
// nested playlist cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/json_record.hpp"

namespace sample {

struct Prefs {
  std::string dir;
  std::uint64_t limit = 3;
  bool notify = true;
  std::uint32_t retries = 3;
  std::uint8_t tag = 0;
  std::vector<std::string> sites;
  bool operator==(const Prefs&) const = default;
};
// The order of the field() calls fixes the order of the written keys and, for input given as an
// array, the slot of each value. Moving a line changes both. or_default stands on the record here,
// so it covers the fields together and not one by one.
constexpr auto json_shape(mivo::json::Type<Prefs>) {
  using namespace mivo::json;
  return record<Prefs>("Prefs", field("dir", &Prefs::dir), field("limit", &Prefs::limit),
                       field("notify", &Prefs::notify), field("retries", &Prefs::retries), field("tag", &Prefs::tag),
                       field("sites", &Prefs::sites))
      .or_default();
}

struct Rule {
  std::string id;
  std::string domain;
  // The key on the wire is urlPattern, given in the shape; the member name is never written.
  std::optional<std::string> url_pattern;
  bool enabled = true;
  bool is_default = false;
  bool operator==(const Rule&) const = default;
};
// id and domain must be present when read. skip_if_none acts on writing, where an empty pattern
// leaves out the key, and the two or_default marks act on reading. That difference is why the
// written and read declarations of Rule do not match.
constexpr auto json_shape(mivo::json::Type<Rule>) {
  using namespace mivo::json;
  return record<Rule>("Rule", field("id", &Rule::id), field("domain", &Rule::domain),
                      field("urlPattern", &Rule::url_pattern).skip_if_none(),
                      field("enabled", &Rule::enabled).or_default(),
                      field("isDefault", &Rule::is_default).or_default());
}

struct Strict {
  int a = 0;
  int b = 0;
};
// With deny_unknown_fields an extra key c is an error that lists the permitted names. Neither
// field is optional or defaulted, so both directions describe the same form.
constexpr auto json_shape(mivo::json::Type<Strict>) {
  using namespace mivo::json;
  return record<Strict>("Strict", field("a", &Strict::a), field("b", &Strict::b)).deny_unknown_fields();
}

struct InitArgs {
  std::string db_path;
  std::string data_dir;
  // The initializers of these numbers only give the C++ members a definite value. They do not make
  // the keys optional: without or_default in the shape a missing key is still refused.
  std::uint64_t concurrent_limit = 0;
  std::uint64_t throttle_ms = 0;
  double progress_delta = 0;
  std::optional<std::string> bundle_id;
};
// bundle_id could be missing from an object simply by being optional. Its or_default also lets the
// array form end after five elements, which works because it is the last field.
constexpr auto json_shape(mivo::json::Type<InitArgs>) {
  using namespace mivo::json;
  return record<InitArgs>(
      "InitArgs", field("db_path", &InitArgs::db_path), field("data_dir", &InitArgs::data_dir),
      field("concurrent_limit", &InitArgs::concurrent_limit), field("throttle_ms", &InitArgs::throttle_ms),
      field("progress_delta", &InitArgs::progress_delta), field("bundle_id", &InitArgs::bundle_id).or_default());
}

struct PythonInitArgs {
  std::string bundle_id;
  std::optional<std::string> resources_dir;
};
// resources_dir deliberately lacks or_default: an object may omit it, but an array must give it a
// slot, if only with null.
constexpr auto json_shape(mivo::json::Type<PythonInitArgs>) {
  using namespace mivo::json;
  return record<PythonInitArgs>("PythonInitArgs", field("bundle_id", &PythonInitArgs::bundle_id),
                                field("resources_dir", &PythonInitArgs::resources_dir));
}

// A list that is left out while empty.
struct Track {
  std::string lang;
  std::vector<std::string> fragments;

  bool operator==(const Track&) const = default;
};
// skip_if_empty works on both sides: the writer drops the key for an empty list, and the reader
// takes the missing key as an empty list. {"lang":"en"} therefore survives a round trip.
constexpr auto json_shape(mivo::json::Type<Track>) {
  using namespace mivo::json;
  return record<Track>("Track", field("lang", &Track::lang), field("fragments", &Track::fragments).skip_if_empty());
}

// Has the same member as ThumbBase64 but must stay a separate type. The variant tells its
// alternatives apart by type, and std::get<ThumbPath> would not compile if that type were listed
// twice.
struct ThumbPath {
  std::string url;
};
struct ThumbBase64 {
  std::string url;
};
struct ThumbStore {
  std::string base64;
};
using ThumbnailIn = std::variant<ThumbPath, ThumbBase64, ThumbStore>;
// The fields are listed inside each alternative, so the three structs need no json_shape of their
// own and their keys stand beside mode. The first string is the one matched in the input;
// described_as gives the name used in messages, as in ThumbnailIn::StoreBase64, and in the
// TypeScript interfaces.
constexpr auto json_shape(mivo::json::Type<ThumbnailIn>) {
  using namespace mivo::json;
  return tagged<ThumbnailIn>(
      "ThumbnailIn", "mode", alternative<ThumbPath>("path", field("url", &ThumbPath::url)).described_as("Path"),
      alternative<ThumbBase64>("base64", field("url", &ThumbBase64::url)).described_as("Base64"),
      alternative<ThumbStore>("store_base64", field("base64", &ThumbStore::base64)).described_as("StoreBase64"));
}

enum class Domain { Network, Http, Unknown };
// Names are matched exactly, so "http" is refused. The order here is also the order in which the
// message for an unknown variant and the TypeScript union list them.
constexpr auto json_shape(mivo::json::Type<Domain>) {
  using namespace mivo::json;
  return enumeration<Domain>("Domain", variant("Network", Domain::Network), variant("Http", Domain::Http),
                             variant("Unknown", Domain::Unknown));
}

enum class Order { Top, Bottom };
// The names on the wire are lower case and differ from the enumerators, so renaming an enumerator
// leaves the format alone.
constexpr auto json_shape(mivo::json::Type<Order>) {
  using namespace mivo::json;
  return enumeration<Order>("Order", variant("top", Order::Top), variant("bottom", Order::Bottom));
}

// Tests fill this by position, so the order of the members matters as well as the order of the
// fields in the shape.
struct Report {
  Domain domain = Domain::Unknown;
  std::int32_t code = 0;
  std::string message;
  // A 16-bit member, so a larger number is refused when read and not cut down. When empty, its key
  // is left out.
  std::optional<std::uint16_t> http_status;
};
constexpr auto json_shape(mivo::json::Type<Report>) {
  using namespace mivo::json;
  return record<Report>("Report", field("domain", &Report::domain), field("code", &Report::code),
                        field("message", &Report::message), field("http_status", &Report::http_status).skip_if_none());
}

struct TaskStarted {
  std::string task_id;
};
struct TaskMetaUpdated {
  std::string task_id;
  // Not skipped when empty, unlike Progress::file_url: name and thumbnail are written as null, so
  // their keys are always there.
  std::optional<std::string> name;
  std::optional<std::string> thumbnail;
  std::uint64_t size = 0;
};
struct Progress {
  std::string task_id;
  double progress = 0;
  std::uint64_t speed = 0;
  std::uint64_t eta = 0;
  std::optional<std::string> file_url;
};
struct TaskFailed {
  std::string task_id;
  std::int32_t code = 0;
  std::string message;
  std::optional<Report> error;
};
struct Request {
  std::string id;
  std::string name;
  // Arbitrary JSON, carried without a shape; in TypeScript it can be no more precise than unknown.
  nlohmann::json payload;
};
struct BrowserRequest {
  std::string job_id;
  // Pairs in a list, not a map, so order and repeated names are kept. Each pair is written as an
  // array of two, [["A","1"],["B","2"]].
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> filename;
  bool incognito = false;
};
// An event type derived from its variant, as a module may declare it.
struct Event : std::variant<TaskStarted, TaskMetaUpdated, Progress, TaskFailed, Request, BrowserRequest> {
  using variant::variant;
};
// The derived Event is a type of its own, so the shape is declared for it and not for the
// underlying variant. The type tag is written before the fields of the chosen alternative.
// skip_if_none is set per field, so some empty optionals disappear and others become null.
constexpr auto json_shape(mivo::json::Type<Event>) {
  using namespace mivo::json;
  return tagged<Event>(
      "Event", "type", alternative<TaskStarted>("TaskStarted", field("task_id", &TaskStarted::task_id)),
      alternative<TaskMetaUpdated>(
          "TaskMetaUpdated", field("task_id", &TaskMetaUpdated::task_id), field("name", &TaskMetaUpdated::name),
          field("thumbnail", &TaskMetaUpdated::thumbnail), field("size", &TaskMetaUpdated::size)),
      alternative<Progress>("Progress", field("task_id", &Progress::task_id), field("progress", &Progress::progress),
                            field("speed", &Progress::speed), field("eta", &Progress::eta),
                            field("file_url", &Progress::file_url).skip_if_none()),
      alternative<TaskFailed>("TaskFailed", field("task_id", &TaskFailed::task_id), field("code", &TaskFailed::code),
                              field("message", &TaskFailed::message),
                              field("error", &TaskFailed::error).skip_if_none()),
      alternative<Request>("Request", field("id", &Request::id), field("name", &Request::name),
                           field("payload", &Request::payload)),
      alternative<BrowserRequest>(
          "BrowserRequest", field("job_id", &BrowserRequest::job_id), field("headers", &BrowserRequest::headers),
          field("filename", &BrowserRequest::filename), field("incognito", &BrowserRequest::incognito)));
}

struct Encryption {
  std::string method;
  std::vector<std::uint8_t> key;
  std::optional<std::string> key_url;
  std::vector<std::uint8_t> iv;
  // Segment and Playlist hold this type and default their own comparison. Without this operator
  // theirs would be deleted and the round-trip test would not compile.
  bool operator==(const Encryption&) const = default;
};
// The name given to record differs from the struct's. It does not appear in the JSON, which holds
// the field keys alone.
constexpr auto json_shape(mivo::json::Type<Encryption>) {
  using namespace mivo::json;
  return record<Encryption>("EncryptionInfo", field("method", &Encryption::method), field("key", &Encryption::key),
                            field("key_url", &Encryption::key_url), field("iv", &Encryption::iv));
}

struct Segment {
  std::uint64_t index = 0;
  std::string url;
  double duration = 0;
  bool is_init = false;
  // Held by value, so a segment has its own copy and the same key data is written again for each
  // segment that uses it. An empty one is written as null.
  std::optional<Encryption> encryption;
  std::uint64_t discontinuity_index = 0;
  bool operator==(const Segment&) const = default;
};
constexpr auto json_shape(mivo::json::Type<Segment>) {
  using namespace mivo::json;
  return record<Segment>("Segment", field("index", &Segment::index), field("url", &Segment::url),
                         field("duration", &Segment::duration), field("is_init", &Segment::is_init),
                         field("encryption", &Segment::encryption),
                         field("discontinuity_index", &Segment::discontinuity_index));
}

struct Playlist {
  std::string base_url;
  std::vector<Segment> segments;
  std::optional<Encryption> encryption;
  double total_duration = 0;
  bool has_discontinuity = false;
  bool operator==(const Playlist&) const = default;
};
// The nested segments and encryption are written through their own shapes, so changing a field
// there also changes the text of a playlist.
constexpr auto json_shape(mivo::json::Type<Playlist>) {
  using namespace mivo::json;
  return record<Playlist>("MediaPlaylist", field("base_url", &Playlist::base_url),
                          field("segments", &Playlist::segments), field("encryption", &Playlist::encryption),
                          field("total_duration", &Playlist::total_duration),
                          field("has_discontinuity", &Playlist::has_discontinuity));
}

// An answer whose keys count only when they hold the asked types.
struct Answer {
  bool accepted = false;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> langs;
};
// lenient applies to the whole record and makes each key optional for the sender, including
// accepted, which is neither an optional nor marked or_default.
constexpr auto json_shape(mivo::json::Type<Answer>) {
  using namespace mivo::json;
  return record<Answer>("Answer", field("accepted", &Answer::accepted), field("name", &Answer::name),
                        field("langs", &Answer::langs))
      .lenient();
}

// A question tagged by its name with its payload beside it, flattened into
// the message that carries it.
struct Confirm {
  std::string url;
};
// Question names Confirm as an alternative without listing fields, so the payload is described by
// this shape. Install needs its own for the same reason.
constexpr auto json_shape(mivo::json::Type<Confirm>) {
  return mivo::json::record<Confirm>("Confirm", mivo::json::field("url", &Confirm::url));
}
struct Install {
  // The initial value is what an Install{} writes: {"title":"Install"}.
  std::string title = "Install";
};
constexpr auto json_shape(mivo::json::Type<Install>) {
  return mivo::json::record<Install>("Install", mivo::json::field("title", &Install::title));
}
using Question = std::variant<Confirm, Install>;
// content_under places the alternative's fields in an object of their own next to the tag, as in
// {"name":"install","payload":{"title":"Install"}}. In ThumbnailIn, which lacks it, the fields
// stand beside the tag.
constexpr auto json_shape(mivo::json::Type<Question>) {
  using namespace mivo::json;
  return tagged<Question>("Question", "name", alternative<Confirm>("confirm"), alternative<Install>("install"))
      .content_under("payload");
}
struct Ask {
  std::string id;
  // A default-made Ask holds a Confirm with an empty url, because a std::variant starts with its
  // first alternative.
  Question question;
  bool urgent = false;
};
// flatten puts the keys name and payload straight into this object, so no other field of Ask may
// use either name, or the key would appear twice. They are written at this field's place, between
// id and urgent.
constexpr auto json_shape(mivo::json::Type<Ask>) {
  using namespace mivo::json;
  return record<Ask>("Ask", field("id", &Ask::id), field("question", &Ask::question).flatten(),
                     field("urgent", &Ask::urgent));
}

}  // namespace sample
