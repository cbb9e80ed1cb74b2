// The stored form of a TaskSpec, with credential header values sealed.
#include "mivo/task_records.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "mivo/credential_headers.hpp"
#include "mivo/text.hpp"

namespace mivo {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Yields the key on first need; null when none can be had.
using KeySource = std::function<const SecretKey*()>;

std::string seal_context(std::string_view header_name) { return "header:" + header_name_key(header_name); }

enum class HeaderPass { Seal, Open };

// Applies `pass` to one header value. False when the header must be left
// out: no key to seal a credential with, or a sealed value that does not
// open. `changed` is set when the value was rewritten.
bool pass_header(HeaderPass pass, std::string_view name, ordered_json& value, const KeySource& key_source,
                 bool& changed) {
  if (!value.is_string()) return true;
  const std::string& text = value.get_ref<const std::string&>();
  if (!is_credential_header(name) || (pass == HeaderPass::Open && !is_sealed_secret(text))) return true;
  changed = true;
  const SecretKey* key = key_source();
  if (key == nullptr) return false;
  std::optional<std::string> passed;
  if (pass == HeaderPass::Open) {
    passed = open_secret(*key, text, seal_context(name));
  } else if (auto sealed = seal_secret(*key, text, seal_context(name))) {
    passed = std::move(*sealed);
  }
  if (!passed) return false;
  value = std::move(*passed);
  return true;
}

// The header text after `pass`; none when nothing had to change, so the
// text is kept byte for byte. Both header shapes are understood: an array
// of [name, value] pairs and an object of name: value members.
std::optional<std::string> pass_headers(HeaderPass pass, const std::string& text, const KeySource& key_source) {
  ordered_json headers = ordered_json::parse(text, nullptr, false);
  if (headers.is_discarded()) return std::nullopt;
  bool changed = false;
  if (headers.is_array()) {
    ordered_json kept = ordered_json::array();
    for (auto& pair : headers) {
      if (pair.is_array() && pair.size() >= 2 && pair[0].is_string()) {
        const std::string name = pair[0].get<std::string>();
        if (!pass_header(pass, name, pair[1], key_source, changed)) continue;
      }
      kept.push_back(std::move(pair));
    }
    headers = std::move(kept);
  } else if (headers.is_object()) {
    ordered_json kept = ordered_json::object();
    for (auto& [name, value] : headers.items()) {
      if (!pass_header(pass, name, value, key_source, changed)) continue;
      kept[name] = std::move(value);
    }
    headers = std::move(kept);
  }
  if (!changed) return std::nullopt;
  return headers.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The user's key, asked for once, on first need.
KeySource lazy_user_key() {
  return [tried = false, slot = std::optional<SecretKey>()]() mutable -> const SecretKey* {
    if (!std::exchange(tried, true)) {
      if (auto key = secret_key()) slot = *key;
    }
    return slot ? &*slot : nullptr;
  };
}

std::string stored_form(const TaskSpec& spec, const KeySource& key_source) {
  json out = json::object();
  if (const auto* url = spec.as_url()) {
    out["kind"] = task_kind::kUrl;
    out["url"] = url->url;
    out["headers_json"] =
        url->headers_json
            ? json(pass_headers(HeaderPass::Seal, *url->headers_json, key_source).value_or(*url->headers_json))
            : json(nullptr);
    out["meta_json"] = url->meta_json ? json(*url->meta_json) : json(nullptr);
  } else if (const auto* custom = spec.as_custom()) {
    out["kind"] = task_kind::kCustom;
    out["json"] = custom->json;
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<TaskSpec> spec_from(std::string_view text, const KeySource& key_source) {
  json stored = json::parse(text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) return std::nullopt;
  const auto kind = string_member(stored, "kind");
  if (kind == task_kind::kUrl) {
    TaskSpec::Url url;
    url.url = string_member(stored, "url").value_or("");
    url.headers_json = string_member(stored, "headers_json");
    url.meta_json = string_member(stored, "meta_json");
    if (url.headers_json) {
      if (auto passed = pass_headers(HeaderPass::Open, *url.headers_json, key_source)) url.headers_json = *passed;
    }
    return TaskSpec(std::move(url));
  }
  if (kind == task_kind::kCustom) return TaskSpec(TaskSpec::Custom{string_member(stored, "json").value_or("{}")});
  return std::nullopt;
}

}  // namespace

std::string stored_spec_json(const TaskSpec& spec, const SecretKey* key) {
  return stored_form(spec, [key] { return key; });
}

std::string stored_spec_json(const TaskSpec& spec) { return stored_form(spec, lazy_user_key()); }

std::optional<TaskSpec> spec_from_stored_json(std::string_view text, const SecretKey* key) {
  return spec_from(text, [key] { return key; });
}

std::optional<TaskSpec> spec_from_stored_json(std::string_view text) { return spec_from(text, lazy_user_key()); }

SharedFlag make_shared_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

SharedAdState make_ad_state(bool initial_cut) { return std::make_shared<AdState>(initial_cut); }

}  // namespace mivo
