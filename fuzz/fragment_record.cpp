// The record kept beside a part file of DASH fragments (a file on disk that
// anything may have changed): any text is read or refused, and what is read
// is written back as the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/range_resume.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = mivo::parse_fragment_record(text);
  if (!record) return 0;
  FUZZ_CHECK(record->whole <= record->fragment_count);
  auto again = mivo::parse_fragment_record(mivo::fragment_record_text(*record));
  FUZZ_CHECK(again && *again == *record);
  return 0;
}
