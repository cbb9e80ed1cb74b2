// The strict JSON reader on the records read from files the user or other
// programs may have written: "settings.json", "rules.json", one rule, and
// the plugins' rule files. Whatever is accepted is written and read back
// to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "mivo/rule_files.hpp"
#include "mivo/rules.hpp"
#include "mivo/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto settings = mivo::settings_from_json(text)) {
    const auto back = mivo::settings_from_json(mivo::settings_to_json(*settings));
    FUZZ_CHECK(back.has_value() && *back == *settings);
  }
  if (const auto rules = mivo::rules_from_json(text)) {
    const auto back = mivo::rules_from_json(mivo::rules_to_json(*rules));
    FUZZ_CHECK(back.has_value() && *back == *rules);
  }
  if (const auto rule = mivo::rule_from_json(text)) {
    const auto back = mivo::rules_from_json(mivo::rules_to_json({*rule}));
    FUZZ_CHECK(back.has_value() && back->size() == 1 && back->front() == *rule);
  }
  if (const auto entries = mivo::rule_entries_from_json(text)) {
    (void)mivo::rule_hit_json(*entries, "https://www.example.com/watch?v=1");
  }
  return 0;
}
