// The Event channel and the JSON text of each event.
#include "mivo/event.hpp"

#include "mivo/json_writer.hpp"

namespace mivo {

std::string_view Event::type_name() const { return json::tag_of(*this); }

std::string event_json(const Event& event) { return json::write(event); }

}  // namespace mivo
