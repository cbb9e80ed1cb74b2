// URLs as browsers read them: parsing, resolution against a base, the
// component getters of a browser's URL object, origins, and the
// application/x-www-form-urlencoded query format. International domain
// names come out in their ASCII (Punycode) form.
//
// A Url is an immutable value except for the few setters below; it is
// cheap to copy and safe to share between threads for reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace mivo {

// One name/value pair of a form-encoded query, percent-decoded.
struct QueryPair {
  std::string name;
  std::string value;

  bool operator==(const QueryPair&) const = default;
};

class Url {
 public:
  // Parses `input` (leading/trailing C0 controls and spaces are ignored,
  // tabs and newlines removed), relative to `base` when given. Fails with
  // "invalid URL: {input}" plus a short reason, e.g.
  // "invalid URL: http://a b/ (invalid host)".
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The whole serialised URL, e.g. "https://user:pw@example.com:8080/a/b?q=1#top".
  const std::string& href() const { return href_; }
  // The scheme followed by ":", e.g. "https:".
  std::string_view protocol() const;
  // The scheme in lower case, without ":", e.g. "https".
  std::string_view scheme() const;
  // The percent-encoded user name; empty when there is none.
  std::string_view username() const;
  // The percent-encoded password; empty when there is none.
  std::string_view password() const;
  // The serialised host with ":port" when a non-default port is set, e.g.
  // "example.com:8080" or "[::1]"; empty when the URL has no host.
  std::string_view host() const;
  // The serialised host without port: lower-case ASCII domain (Punycode for
  // international names), dotted-decimal IPv4, or bracketed IPv6.
  std::string_view hostname() const;
  // The port as text; empty when absent or equal to the scheme's default.
  std::string_view port() const;
  // The port in effect: the explicit one, else the default port of a special
  // scheme (http/ws 80, https/wss 443); none for other schemes without port.
  std::optional<std::uint16_t> port_number() const;
  // The serialised path: "/a/b" for hierarchical URLs, the opaque text for
  // URLs such as "data:text/plain,hi" or "mailto:x@y".
  std::string_view pathname() const;
  // "?" followed by the query, or empty when the query is absent or empty.
  std::string_view search() const;
  // "#" followed by the fragment, or empty when it is absent or empty.
  std::string_view hash() const;
  // The serialised origin, e.g. "https://example.com:8443"; "null" for
  // opaque origins (file:, data:, non-special schemes other than blob:).
  std::string origin() const;

  // True for http, https, ws, wss, ftp and file.
  bool is_special() const { return special_; }
  // True when the URL has a host (possibly empty, as in "file:///x").
  bool has_host() const { return has_host_; }
  // True for URLs whose path is one opaque text ("mailto:", "data:").
  bool has_opaque_path() const { return opaque_path_; }
  // The query without "?" (percent-encoded); none when the URL has no query.
  std::optional<std::string_view> query() const;
  // The fragment without "#"; none when the URL has no fragment.
  std::optional<std::string_view> fragment() const;

  // The query read as application/x-www-form-urlencoded pairs.
  std::vector<QueryPair> query_pairs() const;
  // Value of the first query pair called `name`; none when there is none.
  std::optional<std::string> query_value(std::string_view name) const;

  // Replaces the query as a browser's `search` setter does: a leading "?"
  // is dropped, the rest percent-encoded; an empty text removes the query.
  void set_search(std::string_view search);
  // Replaces the query by the form-encoded serialisation of `pairs`
  // (an empty list removes the query).
  void set_query_pairs(const std::vector<QueryPair>& pairs);
  // Replaces the fragment as a browser's `hash` setter does: a leading "#"
  // is dropped; an empty text removes the fragment.
  void set_hash(std::string_view hash);
  // A copy without query and fragment, e.g. for log lines.
  Url without_query_and_fragment() const;

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlWriter;
  Url() = default;

  std::string_view slice(std::uint32_t from, std::uint32_t to) const {
    return std::string_view(href_).substr(from, to - from);
  }

  // Components are offsets into the serialised form:
  // scheme ":" ["//" [user [":" pass] "@"] host [":" port]] path ["?" query] ["#" fragment]
  std::string href_;
  std::uint32_t scheme_end_ = 0;      // index of ":" after the scheme
  std::uint32_t username_start_ = 0;  // user and password are empty ranges when absent
  std::uint32_t username_end_ = 0;
  std::uint32_t password_start_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t port_end_ = 0;        // == host_end_ when no port is written
  std::uint32_t path_start_ = 0;      // after the port (and after a "/." guard)
  std::uint32_t query_start_ = 0;     // index of "?", or end of the path
  std::uint32_t fragment_start_ = 0;  // index of "#", or href_.size()
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool special_ = false;
  bool opaque_path_ = false;
};

// Resolves `relative` against the absolute URL `base` and returns the
// resulting href (e.g. a playlist URL and "../seg1.ts"). Fails when `base`
// is not an absolute URL or the result does not parse.
Result<std::string> resolve_url(std::string_view base, std::string_view relative);

// The origin of an http or https URL with a host ("https://host:port",
// the default port left out); empty for anything else. Credentials go
// only to the origin they were given for.
std::string http_origin(std::string_view url);

// The URL without its query and fragment, for log lines; a text that does
// not parse loses everything from the first "?" or "#".
std::string redact_query(std::string_view url);

// Parses application/x-www-form-urlencoded text ("a=1&b=x%20y+z"): pairs
// split at "&", name and value at the first "=", "+" read as space,
// percent-escapes decoded (invalid UTF-8 replaced by U+FFFD).
std::vector<QueryPair> parse_form_urlencoded(std::string_view text);

// Serialises pairs as application/x-www-form-urlencoded text (space as "+",
// everything but ASCII alphanumerics and "*-._" percent-encoded).
std::string serialize_form_urlencoded(const std::vector<QueryPair>& pairs);

}  // namespace mivo
