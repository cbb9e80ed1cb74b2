// The typed reader on the argument objects and records of the commands, as
// the page sends them: an object splits into its members' texts; a record
// read as a document and as an embedded value, the two accept the same
// texts and give the same record, and an accepted record written out reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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

// The argument object is split into its members' texts: a text that is a
// JSON value splits, and each member of an object reads alone as the value
// the whole object holds under its key (the last of a repeated key).
void check_members(std::string_view text) {
  const auto whole = mivo::json::parse_value(text);
  const auto members = mivo::json::object_members(text);
  if (!whole) return;
  FUZZ_CHECK(members.has_value());
  if (!whole->is_object()) {
    FUZZ_CHECK(members->empty());
    return;
  }
  std::map<std::string, nlohmann::json> last;
  for (const auto& member : *members) {
    auto value = mivo::json::parse_value(member.text);
    FUZZ_CHECK(value.has_value());
    last.insert_or_assign(member.key, std::move(*value));
  }
  FUZZ_CHECK(last.size() == whole->size());
  for (const auto& [key, value] : last) FUZZ_CHECK(whole->contains(key) && (*whole)[key] == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_members(text);
  check<mivo::plugin::InitArgs>(text);
  check<mivo::plugin::WsStartArgs>(text);
  check<mivo::plugin::PythonInitArgs>(text);
  check<mivo::plugin::ThumbnailIn>(text);
  return 0;
}
