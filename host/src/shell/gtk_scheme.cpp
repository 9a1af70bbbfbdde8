/*
 * Answers each WebKit request for the local scheme: an address under the file-stream path is
 * served from a file descriptor handed over by a read, and any other address is looked up in the
 * embedded asset table. register_local_scheme allocates one Scheme on the heap; WebKit passes it
 * to `serve` on every request and deletes it through the destroy notify. `serve` chooses the
 * route, serve_file checks which window and page asked before it takes the file, and every success
 * ends in `finish`, which builds the response and its headers. Misses in the asset table go to a
 * diagnostics stream created once.
 */
#include "shell/gtk_scheme.h"

#include <gio/gunixinputstream.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diagnostics.h"
#include "shell/assets.h"
#include "shell/channel.h"
#include "shell/gtk_util.h"
#include "shell/serve.h"
#include "shell/services/file_handoff.h"

namespace talvora::shell::gtk {
namespace {

struct Scheme {
  // Not owned: the asset table has to outlive the web context.
  const AssetTable* assets;
  std::shared_ptr<services::FileHandoffs> files;
  WindowOfView window_of;
};

// Assets are sent with the local origin as their CORS origin; handed files and error texts are
// sent no-store instead, with no CORS header.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, guint status,
            const char* reason, const char* mime_type, bool to_any_local_page) {
  auto response =
      Owned<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, size));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime_type);
  // The headers object is handed to the response below, which takes it, so it is not freed here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (to_any_local_page)
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kLocalOrigin);
  else
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", mime_type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_text(WebKitURISchemeRequest* request, guint status, const char* reason,
                 const std::string& text) {
  // g_bytes_new copies the text, so the caller's string may go as soon as this returns.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  auto stream = Owned<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  finish(request, stream.get(), static_cast<gint64>(text.size()), status, reason,
         "text/plain; charset=utf-8", false);
}

// A file that a read handed over: only for the view of the window it was opened for, while that
// view shows a page of the local origin, and to no request that another origin made.
void serve_file(WebKitURISchemeRequest* request, const Scheme& scheme, std::string_view token) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  std::optional<uint64_t> window = view != nullptr ? scheme.window_of(view) : std::nullopt;
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = asked != nullptr ? soup_message_headers_get_one(asked, "Origin") : nullptr;
  // Refused when the view belongs to no known window, when its page is not under the local origin,
  // or when the request names another origin; a request without an Origin header passes that last
  // test.
  if (!window || page == nullptr || !protocol::under_local_origin(page) ||
      (origin != nullptr && std::string_view(origin) != kLocalOrigin))
    return finish_text(request, 403, "Forbidden", "this file is not for this page");
  // Looked up for this window only; a token that is not found for it is answered with 404.
  std::optional<services::HandedFile> file = scheme.files->take(token, *window);
  if (!file) return finish_text(request, 404, "Not Found", "this file was already read or expired");
  // The descriptor is released from `file` into the stream, which closes it when the stream is
  // finalized (the TRUE argument).
  auto stream = Owned<GInputStream>::adopt(g_unix_input_stream_new(file->fd.release(), TRUE));
  finish(request, stream.get(), static_cast<gint64>(file->size), 200, "OK",
         "application/octet-stream", false);
}

// Requests are served on the main thread only.
std::ostream& asset_misses() {
  // Created on first use and never freed, so it stays usable for the rest of the process.
  static std::ostream* stream =
      platform::diagnostic_ostream(platform::diagnostics(), platform::Stream::err, false).release();
  return *stream;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  guarded([&] {
    const auto& scheme = *static_cast<const Scheme*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto not_found = [&](const char* why) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", why, uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    if (uri == nullptr || !protocol::under_local_origin(uri)) return not_found("no such origin");
    // The address is the request URI with the local origin cut off the front.
    const std::string_view address =
        std::string_view(uri).substr(std::string_view(kLocalOrigin).size());
    if (address.starts_with(services::kFileStreamPath)) {
      std::string_view token = address.substr(std::string_view(services::kFileStreamPath).size());
      // The token ends at the first '?' or '#', so a query or a fragment on the address does not
      // change which file is asked for.
      return serve_file(request, scheme, token.substr(0, token.find_first_of("?#")));
    }
    std::optional<ServedAsset> asset = serve_page_request(*scheme.assets, address, asset_misses());
    if (!asset) return not_found("not found");
    // The body moves to the heap and the GBytes wraps it without a copy; the free function deletes
    // the vector once the last reference to the bytes is dropped.
    auto* body = new std::vector<uint8_t>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
    auto stream = Owned<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    // The memory stream holds its own reference to the bytes, so this one can go now.
    g_bytes_unref(bytes);
    finish(request, stream.get(), size, 200, "OK", asset->mime_type.c_str(), true);
  });
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const AssetTable& assets,
                           std::shared_ptr<services::FileHandoffs> files, WindowOfView window_of) {
  // Deleted only by the destroy notify, once the context lets go of the scheme.
  auto* scheme = new Scheme{&assets, std::move(files), std::move(window_of)};
  webkit_web_context_register_uri_scheme(context, kScheme, serve, scheme,
                                         [](gpointer p) { delete static_cast<Scheme*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered as secure and CORS-enabled; the second is what lets the Access-Control-Allow-Origin
  // header that `finish` adds take effect.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace talvora::shell::gtk
