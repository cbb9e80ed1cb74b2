// The application's URI schemes: its pages ("mivo://localhost"), the
// files the page may show ("asset://localhost") and the page's command
// calls ("ipc"), each answered on the main thread.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app_impl.hpp"
#include "mivo_shell/asset_table.hpp"

namespace mivo_shell {
namespace {

// Ends the request as failed. The error is only lent to WebKit and the message is copied into it,
// so it is freed here and callers may pass a temporary text.
void finish_with_error(WebKitURISchemeRequest* request, GQuark domain, int code, const std::string& message) {
  GError* error = g_error_new_literal(domain, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers from memory without copying the bytes: the string moves to the heap and GBytes borrows
// its buffer. A null `allow_origin` leaves the CORS header out.
void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, std::string_view content_type,
                       const char* allow_origin) {
  gsize size = bytes.size();
  // The data pointer is taken after this move, because a short string keeps its characters inside
  // the object itself and they change address with it. The free function deletes the string once
  // the last reference to the GBytes is gone.
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The same type as a header too, so the page's fetch() sees it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (allow_origin != nullptr) soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references made here; the response keeps the stream, and the stream keeps
  // the bytes, for as long as WebKit reads them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

}  // namespace

// A C callback has no `this`, so the object travels as `self`, which must point to the AppImpl.
void AppImpl::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<AppImpl*>(self)->serve_app(request);
}
void AppImpl::on_asset_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<AppImpl*>(self)->serve_asset(request);
}
void AppImpl::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<AppImpl*>(self)->serve_ipc(request);
}

// An unknown path is no error: the lookup falls back to index.html, so "/settings" still loads a
// page. What fails is a foreign host or an asset that does not decompress.
void AppImpl::serve_app(WebKitURISchemeRequest* request) {
  if (!starts_with_origin(webkit_uri_scheme_request_get_uri(request))) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  const char* raw = webkit_uri_scheme_request_get_path(request);
  // "/a%20b" is looked up as "/a b". A malformed escape yields null, and the raw path is used
  // instead.
  gchar* decoded = g_uri_unescape_string(raw != nullptr ? raw : "/", nullptr);
  std::string path = decoded != nullptr ? decoded : (raw != nullptr ? raw : "/");
  g_free(decoded);
  const EmbeddedAsset& asset = context_.assets.lookup(path);
  auto bytes = AssetTable::read(asset);
  if (!bytes) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error());
    return;
  }
  // The type follows the asset that was found, not the path asked for, so index.html served for
  // "/settings" goes out as text/html.
  finish_with_bytes(request, std::move(*bytes), content_type_for(asset.path), nullptr);
}

void AppImpl::serve_asset(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // 18 is the length of the prefix including its last slash, so a host that merely begins with
  // "localhost" does not match.
  if (uri == nullptr || std::strncmp(uri, "asset://localhost/", 18) != 0) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    return;
  }
  // asset_scope_ must be set before the first request of this scheme arrives.
  auto file = asset_scope_->resolve(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    std::fprintf(stderr, "[shell] %s\n", file.error().text.c_str());
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, file.error());
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit without eofbit and ends here; an empty file passes
  // and is answered with no bytes.
  if (!in.good() && !in.eof()) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot read " + file->string());
    return;
  }
  finish_with_bytes(request, std::move(bytes), content_type_for(file->string()), kAppOrigin);
}

// `value_json` must already be valid JSON, as it is pasted in unparsed: 5 becomes {"ok":5}. A
// failed command is still a completed response, whose "err" the bridge's invoke() throws.
void AppImpl::answer_ipc(WebKitURISchemeRequest* request, const std::string& origin, bool ok,
                         const std::string& value_json) {
  // Wrapped as text, so the value's own key order reaches the page.
  std::string answer = std::string(ok ? "{\"ok\":" : "{\"err\":") + value_json + "}";
  finish_with_bytes(request, std::move(answer), "application/json", origin.empty() ? nullptr : origin.c_str());
}

void AppImpl::serve_ipc(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin = origin_header != nullptr ? origin_header : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    finish_with_error(request, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "IPC calls are POST requests");
    return;
  }

  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string_view raw_path = raw != nullptr ? raw : "";
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  // The bridge encodes the name as one segment: "plugin%3Aevent%7Clisten" becomes
  // "plugin:event|listen", the form of the keys in commands_. A malformed escape leaves the name
  // empty.
  gchar* decoded = g_uri_unescape_string(std::string(raw_path).c_str(), nullptr);
  std::string command = decoded != nullptr ? decoded : "";
  g_free(decoded);

  std::string body;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char chunk[16384];
    gssize n;
    while ((n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0) body.append(chunk, n);
    g_object_unref(stream);
  }

  std::string label = label_of(webkit_uri_scheme_request_get_web_view(request));
  // Without an Origin header `origin` is empty, so the call counts as not local.
  bool local = origin == kAppOrigin;
  // Permission is checked before the lookup, so a refused name gets the same text whether or not
  // such a command exists.
  if (!context_.permissions.allows(command, label, local)) {
    answer_ipc(request, origin, false, json_text(fmt::format("Command {} not allowed by ACL", command)));
    return;
  }
  auto handler = commands_.find(command);
  if (handler == commands_.end()) {
    answer_ipc(request, origin, false, json_text(fmt::format("Command {} not found", command)));
    return;
  }
  if (body.empty()) body = "{}";

  // The handler runs after this function has returned, so the request needs a reference of its
  // own. The callback below releases it and must therefore run exactly once.
  g_object_ref(request);
  Reply reply(command, label, shared_from_this(), [this, request, origin](bool ok, std::string value) {
    // The reply may come from a worker thread, while requests are answered on the main thread.
    run_on_main([request, origin, ok, value = std::move(value)] {
      answer_ipc(request, origin, ok, value);
      g_object_unref(request);
    });
  });
  workers_.submit([run = handler->second, body = std::move(body), reply = std::move(reply)] { run(body, reply); });
}

}  // namespace mivo_shell
