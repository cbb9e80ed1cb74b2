/*
 * Keeps a URL as one serialised string plus offsets and flags, so the accessors mostly return
 * views into that string without parsing again. UrlWriter::build writes the string and records the
 * offsets as it goes, and UrlWriter::record cuts it back into components. Changes take the round
 * trip: read a record, alter one component, build a new Url and assign it. Views taken from a Url
 * therefore do not outlive a change to it.
 */
#include "mivo/url.hpp"

#include <fmt/format.h>

#include "encoding.hpp"
#include "mivo/text.hpp"
#include "record.hpp"

namespace mivo {

using url_internal::UrlRecord;

Url UrlWriter::build(const UrlRecord& r) {
  Url url;
  std::string& href = url.href_;
  href.reserve(r.scheme.size() + r.username.size() + r.password.size() + (r.host ? r.host->size() : 0) + r.path.size() +
               (r.query ? r.query->size() : 0) + (r.fragment ? r.fragment->size() : 0) + 16);
  auto mark = [&] { return static_cast<std::uint32_t>(href.size()); };
  href += r.scheme;
  url.scheme_end_ = mark();
  href += ':';
  if (r.host) {
    href += "//";
    url.username_start_ = mark();
    href += r.username;
    url.username_end_ = mark();
    // Without a password both offsets stay at the end of the user name, so the slice is empty and
    // does not take in the "@" that may follow.
    url.password_start_ = url.password_end_ = mark();
    if (!r.password.empty()) {
      href += ':';
      url.password_start_ = mark();
      href += r.password;
      url.password_end_ = mark();
    }
    // A password alone also needs the separator, giving ":p@" before the host.
    if (!r.username.empty() || !r.password.empty()) href += '@';
    url.host_start_ = mark();
    href += *r.host;
    url.host_end_ = mark();
    if (r.port) href += fmt::format(":{}", *r.port);
    url.port_end_ = mark();
  } else {
    // With no authority these ranges are all empty at one position, so the accessors need no test
    // for a missing host.
    url.username_start_ = url.username_end_ = url.password_start_ = url.password_end_ = mark();
    url.host_start_ = url.host_end_ = url.port_end_ = mark();
    // Keeps a path starting with "//" from reading as an authority.
    if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') href += "/.";
  }
  // Taken after the possible "/." so that the guard is not part of the path: "foo:/.//x" has the
  // pathname "//x", and a record read back from it builds the same text.
  url.path_start_ = mark();
  href += r.path;
  url.query_start_ = mark();
  if (r.query) {
    href += '?';
    href += *r.query;
  }
  url.fragment_start_ = mark();
  if (r.fragment) {
    href += '#';
    href += *r.fragment;
  }
  url.port_ = r.port;
  // The flags tell an empty component from a missing one, which the offsets alone do not do for
  // the host.
  url.has_host_ = r.host.has_value();
  url.has_query_ = r.query.has_value();
  url.has_fragment_ = r.fragment.has_value();
  url.special_ = url_internal::is_special_scheme(r.scheme);
  url.opaque_path_ = r.opaque_path;
  return url;
}

UrlRecord UrlWriter::record(const Url& url) {
  UrlRecord r;
  r.scheme = std::string(url.scheme());
  r.username = std::string(url.username());
  r.password = std::string(url.password());
  if (url.has_host_) r.host = std::string(url.hostname());
  r.port = url.port_;
  r.path = std::string(url.pathname());
  r.opaque_path = url.opaque_path_;
  if (auto q = url.query()) r.query = std::string(*q);
  if (auto f = url.fragment()) r.fragment = std::string(*f);
  return r;
}

namespace {

// The input as it may appear in a one-line error text.
std::string printable(std::string_view input) {
  // Longer input is cut by bytes: 300 bytes give the first 256 followed by "...".
  constexpr std::size_t kMax = 256;
  std::string out;
  for (char c : input.substr(0, kMax)) {
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  }
  if (input.size() > kMax) out += "...";
  return out;
}

// Opaque paths lose trailing spaces once neither query nor fragment follows.
void strip_opaque_trailing_spaces(UrlRecord& r) {
  if (!r.opaque_path || r.query || r.fragment) return;
  while (!r.path.empty() && r.path.back() == ' ') r.path.pop_back();
}

// Setter input: tabs and newlines removed, invalid UTF-8 replaced.
std::string clean_setter_input(std::string_view text) {
  std::string out(text);
  std::erase_if(out, url_internal::is_tab_or_newline);
  // Checked after the removal, since taking out a tab can change which bytes are neighbours.
  if (!is_valid_utf8(out)) out = utf8_lossy(out);
  return out;
}

// `url` with its query or fragment set from setter input: a leading
// `prefix` ("?" or "#") is dropped, the rest percent-encoded with `set`;
// empty input removes the component.
Url with_component(const Url& url, std::optional<std::string> UrlRecord::*component, std::string_view input,
                   char prefix, url_internal::EncodeSet set) {
  UrlRecord r = UrlWriter::record(url);
  // Tests the raw input, before cleaning and before the prefix is dropped. "" removes the
  // component, whereas "?" given to set_search leaves an empty query and the URL ends in "?".
  if (input.empty()) {
    (r.*component).reset();
    strip_opaque_trailing_spaces(r);
    return UrlWriter::build(r);
  }
  std::string text = clean_setter_input(input);
  std::string_view value = text;
  if (!value.empty() && value.front() == prefix) value.remove_prefix(1);
  (r.*component).emplace();
  url_internal::append_encoded(*(r.*component), value, set);
  return UrlWriter::build(r);
}

}  // namespace

Result<Url> Url::parse(std::string_view input, const Url* base) {
  const char* reason = "";
  std::optional<UrlRecord> base_record;
  // The parser gets a plain pointer to this record, so it is held here until parsing is done.
  if (base != nullptr) base_record = UrlWriter::record(*base);
  auto record = url_internal::parse_record(input, base_record ? &*base_record : nullptr, reason);
  if (!record) return fail(fmt::format("invalid URL: {} ({})", printable(input), reason));
  return UrlWriter::build(*record);
}

std::string_view Url::protocol() const { return std::string_view(href_).substr(0, scheme_end_ + 1); }

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const { return slice(username_start_, username_end_); }

std::string_view Url::password() const { return slice(password_start_, password_end_); }

// Includes ":port" when one is stored; hostname() stops before it.
std::string_view Url::host() const { return slice(host_start_, port_end_); }

std::string_view Url::hostname() const { return slice(host_start_, host_end_); }

std::string_view Url::port() const {
  // Without a port the start would lie one past the end, as the + 1 skips a ":" that is not there.
  if (!port_) return {};
  return slice(host_end_ + 1, port_end_);
}

std::optional<std::uint16_t> Url::port_number() const {
  if (port_) return port_;
  return url_internal::default_port(scheme());
}

std::string_view Url::pathname() const { return slice(path_start_, query_start_); }

std::string_view Url::search() const {
  // A length of 1 is a lone "?", which reads as empty here, while query() still reports it as
  // present.
  if (fragment_start_ - query_start_ <= 1) return {};
  return slice(query_start_, fragment_start_);
}

std::string_view Url::hash() const {
  if (href_.size() - fragment_start_ <= 1) return {};
  return std::string_view(href_).substr(fragment_start_);
}

std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return slice(query_start_ + 1, fragment_start_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (special_ && s != "file") return fmt::format("{}://{}", s, host());
  if (s == "blob") {
    // A blob URL carries the origin of the http(s) URL in its path.
    auto inner = Url::parse(pathname());
    // The inner call ends at once because http and https take the first branch. A blob inside a
    // blob gives "null".
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

std::vector<QueryPair> Url::query_pairs() const {
  const auto q = query();
  return q ? parse_form_urlencoded(*q) : std::vector<QueryPair>{};
}

std::optional<std::string> Url::query_value(std::string_view name) const {
  for (auto& pair : query_pairs()) {
    // The first pair of that name wins. Moving its value out is fine because the vector is a
    // temporary.
    if (pair.name == name) return std::move(pair.value);
  }
  return std::nullopt;
}

// The new Url is complete before it is assigned, so `search` may be a view into this one.
void Url::set_search(std::string_view search) {
  *this = with_component(*this, &UrlRecord::query, search, '?',
                         special_ ? url_internal::EncodeSet::special_query : url_internal::EncodeSet::query);
}

// The form-encoded text holds nothing that the query set encodes and
// cannot start with "?", so the setter takes it as it is.
void Url::set_query_pairs(const std::vector<QueryPair>& pairs) {
  *this =
      with_component(*this, &UrlRecord::query, serialize_form_urlencoded(pairs), '?', url_internal::EncodeSet::query);
}

void Url::set_hash(std::string_view hash) {
  *this = with_component(*this, &UrlRecord::fragment, hash, '#', url_internal::EncodeSet::fragment);
}

Url Url::without_query_and_fragment() const {
  UrlRecord r = UrlWriter::record(*this);
  r.query.reset();
  r.fragment.reset();
  strip_opaque_trailing_spaces(r);
  return UrlWriter::build(r);
}

Result<std::string> resolve_url(std::string_view base, std::string_view relative) {
  // The base must parse even when `relative` is a full URL that would not need it.
  auto base_url = Url::parse(base);
  if (!base_url) return fail(std::move(base_url).error());
  auto url = Url::parse(relative, &*base_url);
  if (!url) return fail(std::move(url).error());
  return url->href();
}

std::string http_origin(std::string_view url) {
  auto parsed = Url::parse(url);
  // Other schemes give an empty string, not "null", and so does a blob URL with an http origin
  // inside.
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->hostname().empty()) return {};
  return parsed->origin();
}

std::string redact_query(std::string_view url) {
  if (auto parsed = Url::parse(url)) return parsed->without_query_and_fragment().href();
  // Text that does not parse is still cut at the first "?" or "#": "a b?k=1" gives "a b". With
  // neither present the whole text is returned.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace mivo
