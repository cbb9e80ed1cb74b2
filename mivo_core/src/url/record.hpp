// The URL record the parser works on, and its conversion to and from the
// serialised form a Url keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/url.hpp"

namespace mivo::url_internal {

struct UrlRecord {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised
  std::optional<std::uint16_t> port;
  // The opaque path text, or the segments each preceded by "/" ("" when
  // there are none), so the serialised path is kept as it is built.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses `input` against `base`; on failure returns none and sets `reason`.
std::optional<UrlRecord> parse_record(std::string_view input, const UrlRecord* base, const char*& reason);

bool is_special_scheme(std::string_view scheme);
// Default port of a special scheme; none for file and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace mivo::url_internal

namespace mivo {

// Builds a Url's serialised form from a record and reads a record back.
class UrlWriter {
 public:
  static Url build(const url_internal::UrlRecord& record);
  static url_internal::UrlRecord record(const Url& url);
};

}  // namespace mivo
