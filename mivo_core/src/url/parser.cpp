// The URL parsing state machine. It walks the input byte by byte: every
// decision depends on ASCII characters only, and non-ASCII bytes are either
// percent-encoded one by one or handed to the host parser as they are.
#include "record.hpp"

#include <algorithm>
#include <string>

#include "encoding.hpp"
#include "host.hpp"
#include "mivo/text.hpp"

namespace mivo::url_internal {

// The match is case-sensitive, which holds because the parser lower-cases the scheme before it
// asks. A true answer makes "\\" count as "/", refuses an empty host in the host state and selects
// the special query encode set.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

// A state handles one byte per round of the loop in parse_record. When it only decides where to go
// next, it steps the position back so that the following state sees the same byte.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Bytes reach the states as values from 0 to 255, so -1 cannot be mistaken for one.
constexpr int kEof = -1;

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// Stricter than the check above: "C|" is accepted as input only, and the path state rewrites it to
// "C:" before it is stored as the first segment of a file path.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// True when `rest` starts with a drive letter that stands on its own ("C:",
// "C|/x", "c:?q"), the quirk that keeps "file:C:/x" relative paths rooted.
bool starts_with_windows_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  const char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// Takes a path that is empty or starts with "/". For "/C:/x" the second slash is at 3, so two
// characters from index 1 give "C:"; for "/C:" there is no second slash and the remainder is
// taken.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? end : end - 1);
}

// Removes the last segment with its slash: "/a/b" becomes "/a", then "". A file path that is only
// a drive, such as "/C:", stays, so ".." cannot climb above the drive. A non-empty path must
// contain a "/", since erase would throw on npos; opaque paths never get here.
void shorten_path(UrlRecord& url) {
  if (url.path.empty()) return;
  const std::size_t last = url.path.rfind('/');
  if (url.scheme == "file" && last == 0 && is_normalized_windows_drive_letter(url.path.substr(1))) return;
  url.path.erase(last);
}

// Input with leading and trailing C0 controls and spaces cut, tabs and
// newlines removed, and invalid UTF-8 replaced; copies only when needed.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.front()))) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(static_cast<unsigned char>(input.back()))) input.remove_suffix(1);
  // The result views either the caller's input or `storage`, so both must outlive it.
  const bool has_tab_or_newline = std::ranges::any_of(input, is_tab_or_newline);
  const bool valid = is_valid_utf8(input);
  if (!has_tab_or_newline && valid) return input;
  std::string stripped;
  if (has_tab_or_newline) {
    stripped = input;
    std::erase_if(stripped, is_tab_or_newline);
    input = stripped;
  }
  // Removing ASCII bytes from valid UTF-8 leaves it valid, so the earlier check also covers the
  // stripped copy. In the other branch `input` may view `stripped`, which is then read and not
  // moved.
  storage = valid ? std::move(stripped) : utf8_lossy(input);
  return storage;
}

}  // namespace

// One loop drives all the states. `buffer` is shared by them and holds, in turn, the scheme, the
// credentials, the host, the port digits and the current path segment, so a state must clear it
// before handing over unless the next one is meant to take it. `base` may be null, and its parts
// are copied into the new record. `reason` is written only on failure and points to a string
// literal.
std::optional<UrlRecord> parse_record(std::string_view raw_input, const UrlRecord* base, const char*& reason) {
  std::string storage;
  const std::string_view in = clean_input(raw_input, storage);
  const auto size = static_cast<std::ptrdiff_t>(in.size());

  UrlRecord url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;

  auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < size ? static_cast<unsigned char>(in[i]) : kEof; };
  auto rest = [&](std::ptrdiff_t i) -> std::string_view {
    return i >= size ? std::string_view() : in.substr(static_cast<std::size_t>(i));
  };
  auto failure = [&](const char* why) -> std::optional<UrlRecord> {
    reason = why;
    return std::nullopt;
  };
  // At '?' or '#' the query or the fragment begins; false for any other c.
  auto begin_query_or_fragment = [&](int c) {
    // The component is created empty here, so a lone "?" yields a query that is present but empty,
    // which is different from none.
    if (c == '?') {
      url.query.emplace();
      state = State::query;
    } else if (c == '#') {
      url.fragment.emplace();
      state = State::fragment;
    }
    return c == '?' || c == '#';
  };
  // Where an authority, a host, a port or a path segment ends.
  auto ends_segment = [&](int c) { return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\'); };

  // The position is signed because stepping back at the first byte makes it -1, and the increment
  // then returns it to 0. End of input gets a round of its own with c == kEof, in which states
  // finish what they have collected.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_ascii_alpha(static_cast<unsigned char>(c)) ||
                          is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, so it is cleared before other states
          // append to it.
          buffer.clear();
          special = is_special_scheme(url.scheme);
          if (url.scheme == "file") {
            // The order of these cases matters: file is special too but has its own slash and
            // drive rules, and a special scheme equal to the base's may be relative, as in
            // "http:x" against an http base.
            state = State::file;
          } else if (special && base != nullptr && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // What looked like a scheme was not one, as in "ab/c" or plain "ab". The collected
          // letters are dropped and reading restarts at the first byte, with -1 becoming 0 on the
          // increment.
          buffer.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so only a reference that
        // starts with "#" is accepted.
        if (base == nullptr || (base->opaque_path && c != '#')) return failure("relative URL without a base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          special = is_special_scheme(url.scheme);
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          begin_query_or_fragment(c);
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        // `base` is not null here: both states that lead to this one have checked it.
        url.scheme = base->scheme;
        special = is_special_scheme(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
          break;
        }
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
        url.path = base->path;
        url.query = base->query;
        // An empty reference keeps the base's path and query, "#f" keeps both and adds a fragment,
        // and "?q" keeps the path but replaces the query. Anything else falls through, loses the
        // query and the last segment: "c" against "/a/b?q" gives "/a/c".
        if (begin_query_or_fragment(c) || c == kEof) break;
        url.query.reset();
        shorten_path(url);
        state = State::path;
        --p;
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash keeps the base's authority but not its path, which is still empty here,
          // so "/x" replaces the path as a whole.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A further "@" shows that the previous one belonged to the credentials, so it is put
          // back in encoded form: in "a@b@h" the second round handles "%40b" and the host is "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ":" separates name and password. The flag outlives this "@", so later
            // colons and later pieces go to the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_segment(c)) {
          if (at_sign_seen && buffer.empty()) return failure("missing host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // A ":" inside brackets is part of an IPv6 address and does not start a port.
        if ((c == ':' && !inside_brackets) || ends_segment(c)) {
          const bool port_follows = c == ':';
          if (buffer.empty() && (port_follows || special)) return failure("missing host");
          auto host = parse_host(buffer, !special);
          if (!host) return failure("invalid host");
          url.host = std::move(*host);
          buffer.clear();
          state = port_follows ? State::port : State::path_start;
          // The ":" is consumed, but any other terminator is left for path_start, which needs to
          // see it.
          if (!port_follows) --p;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
          buffer += static_cast<char>(c);
        } else if (ends_segment(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps the sum from wrapping: at most 65535 * 10 + 9 is
              // ever computed. Leading zeros are harmless, so "00080" is 80, and an empty port as
              // in "h:/" leaves none set.
              if (port > 65535) return failure("invalid port");
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme) == value)
              url.port.reset();
            else
              url.port = value;
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return failure("invalid port");
        }
        break;

      case State::file:
        url.scheme = "file";
        special = true;
        url.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
          break;
        }
        if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (begin_query_or_fragment(c) || c == kEof) break;
          url.query.reset();
          // A reference with its own drive must not inherit the base's directories. Otherwise only
          // the last segment is replaced.
          if (starts_with_windows_drive_letter(rest(p)))
            url.path.clear();
          else
            shorten_path(url);
        }
        state = State::path;
        --p;
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            const std::string_view base_first = first_segment(base->path);
            if (!starts_with_windows_drive_letter(rest(p)) && is_normalized_windows_drive_letter(base_first)) {
              url.path += '/';
              url.path += base_first;
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as a drive letter.
            state = State::path;
          } else if (buffer.empty()) {
            url.host.emplace();
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return failure("invalid host");
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!begin_query_or_fragment(c) && c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (ends_segment(c)) {
          const bool slash = c == '/' || (special && c == '\\');
          // A final ".." or "." still leaves a trailing slash: "/a/b/.." becomes "/a/" and "/a/."
          // also "/a/". Before another slash, "." matches no branch and adds nothing, so "/a/./b"
          // becomes "/a/b".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path += '/';
          } else if (is_single_dot(buffer) && !slash) {
            url.path += '/';
          } else if (!is_single_dot(buffer)) {
            // Only the first segment can be a drive. Storing it with ":" is what lets shorten_path
            // and the file_slash state recognise it later.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          begin_query_or_fragment(c);
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?' || c == '#') {
          // Spaces before the query or fragment are dropped.
          while (!url.path.empty() && url.path.back() == ' ') url.path.pop_back();
          begin_query_or_fragment(c);
        } else if (c != kEof) {
          append_encoded(url.path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#')
          begin_query_or_fragment(c);
        else if (c != kEof)
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         special ? EncodeSet::special_query : EncodeSet::query);
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // The test comes after the state has run, so one that stepped back at the end of input keeps
    // the loop going and its successor also sees kEof.
    if (p >= size) break;
  }
  return url;
}

}  // namespace mivo::url_internal
