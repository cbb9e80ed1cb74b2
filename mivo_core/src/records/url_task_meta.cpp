#include "mivo/url_task_meta.hpp"

#include <tuple>
#include <type_traits>

#include "mivo/json_reader.hpp"
#include "mivo/json_writer.hpp"

namespace mivo {

namespace {

// One key's value, or none when it has another type.
template <class M>
struct Lenient {
  static std::optional<M> read(const nlohmann::json& value) {
    auto read = json::read_embedded<M>(value);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
};

// A list keeps the items of its own type, in order.
template <class T>
struct Lenient<std::optional<std::vector<T>>> {
  static std::optional<std::optional<std::vector<T>>> read(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::vector<T>>();
    if (!value.is_array()) return std::nullopt;
    std::vector<T> items;
    for (const auto& item : value)
      if (auto read = json::read_embedded<T>(item)) items.push_back(std::move(*read));
    return std::optional<std::vector<T>>(std::move(items));
  }
};

}  // namespace

UrlTaskMeta read_url_task_meta(const std::optional<std::string>& text) {
  UrlTaskMeta out;
  if (!text) return out;
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return out;
  // Key by key, so one value of another type leaves the rest readable.
  std::apply(
      [&](const auto&... field) {
        (
            [&](const auto& f) {
              auto it = value->find(std::string(f.key));
              if (it == value->end()) return;
              using Member = typename std::decay_t<decltype(f)>::member_type;
              if (auto member = Lenient<Member>::read(*it)) out.*f.member = std::move(*member);
            }(field),
            ...);
      },
      json::shape_of<UrlTaskMeta>.fields);
  return out;
}

std::string write_url_task_meta(const UrlTaskMeta& meta) { return json::write(meta); }

}  // namespace mivo
