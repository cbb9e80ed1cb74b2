// The Event channel and the JSON text of each event.
#include "mivo/event.hpp"

#include <tuple>

#include "mivo/json_writer.hpp"

namespace mivo {

std::string_view Event::type_name() const {
  constexpr const auto& shape = json::shape_of<Event>;
  std::string_view name;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index() == I ? (name = std::get<I>(shape.alternatives).name, true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<EventVariant>>{});
  return name;
}

std::string event_json(const Event& event) { return json::write(event); }

void append_event_json(std::string& out, const Event& event) { json::append(out, event); }

}  // namespace mivo
