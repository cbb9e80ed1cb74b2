/*
 * Reaches the desktop in two ways: by starting an opener process, and over the D-Bus connection
 * the caller passes in. Badge and urgency each fill a property dictionary and send it through one
 * signal helper, with no answer expected. Revealing a file is an asynchronous call whose context
 * travels in a heap object to the reply callback, which turns to the fallback on failure.
 */
#include "desktop.hpp"

#include <charconv>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace mivo_shell {

mivo::Status open_with_default_handler(const std::string& target) {
  // No shell is involved, so a target with spaces or quotes stays one argument. The list must end
  // in null.
  const gchar* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* error = nullptr;
  // Searched on PATH so a desktop (or a test) decides which opener runs.
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                     nullptr, &error)) {
    // The message belongs to the error, so it is copied before the error is freed.
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return mivo::fail(fmt::format("open {}: {}", target, why));
  }
  return {};
}

namespace {

// Uses up `props`: building the "(sa{sv})" value ends the builder, so callers neither clear nor
// reuse it. The null destination makes the signal a broadcast.
void send_launcher_update(GDBusConnection* bus, const std::string& desktop_id, GVariantBuilder* props) {
  std::string app_uri = "application://" + desktop_id;
  g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/mivo",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), props), nullptr);
}

}  // namespace

void send_launcher_badge(GDBusConnection* bus, const std::string& desktop_id, const std::string& text) {
  if (bus == nullptr) return;
  long long count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The whole text must be one non-negative number that fits: "12" counts as 12, while "12a", "-3"
  // and an overflowing value are treated as no number.
  bool numeric = !text.empty() && ec == std::errc() && end == text.data() + text.size() && count >= 0;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(numeric ? count : 0));
  // Zero is hidden too, so "0" has the same effect as an empty text.
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(numeric && count > 0));
  send_launcher_update(bus, desktop_id, &props);
}

void send_launcher_urgency(GDBusConnection* bus, const std::string& desktop_id, bool urgent) {
  if (bus == nullptr) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(urgent));
  send_launcher_update(bus, desktop_id, &props);
}

namespace {

// Owned by the pending D-Bus call until on_show_items takes it back and frees it.
struct RevealCall {
  std::string folder;
  std::function<void(const std::string&)> fallback;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  // Null means the call failed, for example by timeout or because no such service exists. Any
  // reply counts as success; its content is not read.
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) {
    g_variant_unref(answer);
    return;
  }
  g_clear_error(&error);
  call->fallback(call->folder);
}

}  // namespace

void show_in_file_manager(GDBusConnection* bus, const std::string& path,
                          std::function<void(const std::string& folder)> fallback) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (bus == nullptr) {
    fallback(folder);
    return;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  // The conversion fails for a relative path, among others, and the folder is then the best that
  // can be shown.
  if (uri == nullptr) {
    fallback(folder);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // The call waits at most 5000 ms before it fails, and on_show_items then runs the fallback.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &on_show_items,
                         new RevealCall{folder, std::move(fallback)});
}

}  // namespace mivo_shell
