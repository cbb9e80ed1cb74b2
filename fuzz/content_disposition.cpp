// The name a server gives a single file: a Content-Disposition value, then
// the byte 0xFF and a Content-Type value, then 0xFF and the URL (each part
// optional). Whatever comes out is one plain name that stays in its folder:
// not empty, no separator, no control character, well-formed UTF-8 within
// the name budget, and the name rule leaves it as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/content_disposition.hpp"
#include "mivo/file_names.hpp"
#include "mivo/text.hpp"
#include "mivo/url_task.hpp"

namespace {

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return true;
  }
  return false;
}

void check_plain_name(const std::string& name) {
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  FUZZ_CHECK(!has_control_character(name));
  FUZZ_CHECK(mivo::is_valid_utf8(name));
  FUZZ_CHECK(name.size() <= mivo::kOutsideNameBytes);
}

// The next part of the input, up to the byte 0xFF or its end.
std::string_view next_part(std::string_view& rest) {
  const std::size_t mark = rest.find('\xFF');
  const std::string_view part = rest.substr(0, mark);
  rest = mark == std::string_view::npos ? std::string_view() : rest.substr(mark + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view disposition = next_part(rest);
  const std::string_view type = next_part(rest);
  const std::string_view url = next_part(rest);

  const std::string kind = mivo::disposition_type(disposition);
  FUZZ_CHECK(kind == mivo::to_lower_ascii(kind));
  if (auto name = mivo::disposition_file_name(disposition)) {
    check_plain_name(*name);
    FUZZ_CHECK(mivo::sanitize_filename(*name) == *name);
  }

  mivo::ResponseHead head;
  head.status = 200;
  head.headers = {{"Content-Disposition", std::string(disposition)}, {"Content-Type", std::string(type)}};
  const std::string file = mivo::single_file_name(url, head);
  check_plain_name(file);
  FUZZ_CHECK(mivo::safe_name(file, "download") == file);
  return 0;
}
