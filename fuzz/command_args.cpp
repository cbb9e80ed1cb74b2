// The typed reader on the argument records of the commands, as the page
// sends them: read as a document and as an embedded value, the two accept
// the same texts and give the same record, and an accepted record written
// out reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"
#include "mivo_plugin/args.hpp"

namespace {

template <class T>
void check(std::string_view text) {
  const auto document = mivo::json::read<T>(text);
  const auto embedded = mivo::json::read_embedded<T>(text);
  FUZZ_CHECK(document.has_value() == embedded.has_value());
  if (!document) return;
  FUZZ_CHECK(*document == *embedded);
  const auto back = mivo::json::read_embedded<T>(mivo::json::write(*document));
  FUZZ_CHECK(back.has_value() && *back == *document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<mivo::plugin::InitArgs>(text);
  check<mivo::plugin::WsStartArgs>(text);
  check<mivo::plugin::PythonInitArgs>(text);
  check<mivo::plugin::ThumbnailIn>(text);
  return 0;
}
