/*
 * Turns form-urlencoded text into name and value pairs and back. Parsing splits at "&" and at the
 * first "=" before it decodes anything, so encoded separators stay part of the data. Serializing
 * encodes both parts of a pair, and invalid UTF-8 is repaired in either direction.
 */
#include "mivo/url.hpp"

#include <algorithm>
#include <string>

#include "encoding.hpp"
#include "mivo/text.hpp"

namespace mivo {
namespace {

std::string decode_form_part(std::string_view part) {
  std::string plus_as_space(part);
  // Must come before percent decoding, or an encoded plus would turn into a space too: "a+b%2Bc"
  // gives "a b+c".
  std::ranges::replace(plus_as_space, '+', ' ');
  std::string decoded = url_internal::percent_decode(plus_as_space);
  if (!is_valid_utf8(decoded)) decoded = utf8_lossy(decoded);
  return decoded;
}

void append_form_encoded(std::string& out, std::string_view text) {
  const std::string repaired = is_valid_utf8(text) ? std::string() : utf8_lossy(text);
  for (char c : repaired.empty() ? text : std::string_view(repaired)) {
    // The form set holds the space as well, so without this case it would come out as "%20".
    if (c == ' ')
      out += '+';
    else
      url_internal::append_encoded(out, static_cast<unsigned char>(c), url_internal::EncodeSet::form);
  }
}

}  // namespace

std::vector<QueryPair> parse_form_urlencoded(std::string_view text) {
  std::vector<QueryPair> pairs;
  for (const std::string_view sequence : split(text, '&')) {
    if (sequence.empty()) continue;
    // "a=b=c" gives the value "b=c"; without "=" the whole sequence is the name and the value is
    // empty.
    const std::size_t eq = sequence.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    pairs.push_back({decode_form_part(sequence.substr(0, eq)), decode_form_part(value)});
  }
  return pairs;
}

std::string serialize_form_urlencoded(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const auto& pair : pairs) {
    if (!out.empty()) out += '&';
    append_form_encoded(out, pair.name);
    out += '=';
    append_form_encoded(out, pair.value);
  }
  return out;
}

}  // namespace mivo
