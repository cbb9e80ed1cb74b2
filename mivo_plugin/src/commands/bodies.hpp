// The command bodies that run after the common steps (arguments decoded,
// state checked). Each answers the JSON value the call resolves with or the
// text it is rejected with.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "../command.hpp"
#include "mivo/result.hpp"

namespace mivo::plugin::bodies {

using detail::Call;
using Answer = Result<nlohmann::json>;

// Stands in for a body whose engine part is not part of this build yet.
template <class... A>
Answer unavailable(Call& call, const A&...) {
  return fail(fmt::format("command {} is not available yet", call.command));
}

// ----- desktop
Answer path_exists(Call& call, const std::string& path);
Answer set_file_tag(Call& call, const std::string& path, std::uint8_t color);
Answer focus_window(Call& call);
Answer reveal_in_finder(Call& call, const std::string& path);

// ----- Python
Answer python_status(Call& call);

}  // namespace mivo::plugin::bodies
