/*
 * Parses engine-made text only to check it, then answers with the original text.
 */
#include "bodies.hpp"

#include "mivo/json_reader.hpp"

namespace mivo::plugin::bodies {

Answer written_text(std::string text) {
  if (auto checked = json::parse_value(text); !checked) return fail(checked.error());
  return JsonAnswer::written(std::move(text));
}

}  // namespace mivo::plugin::bodies
