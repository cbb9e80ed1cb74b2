// Commands around the managed Python runtime.
#include "bodies.hpp"

namespace mivo::plugin::bodies {

Answer python_status(Call& call) { return nlohmann::json{{"initialized", call.state.python.holds()}}; }

}  // namespace mivo::plugin::bodies
