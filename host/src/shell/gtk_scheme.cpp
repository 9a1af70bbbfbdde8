#include "shell/gtk_scheme.h"

#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "platform/diagnostics.h"
#include "shell/assets.h"
#include "shell/channel.h"
#include "shell/gtk_util.h"
#include "shell/serve.h"

namespace talvora::shell::gtk {
namespace {

// Requests are served on the main thread only.
std::ostream& asset_misses() {
  static std::ostream* stream =
      platform::diagnostic_ostream(platform::diagnostics(), platform::Stream::err, false).release();
  return *stream;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  guarded([&] {
    const auto& assets = *static_cast<const AssetTable*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto not_found = [&](const char* why) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", why, uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    };
    if (uri == nullptr || !protocol::under_local_origin(uri)) return not_found("no such origin");
    std::optional<ServedAsset> asset = serve_page_request(
        assets, std::string_view(uri).substr(std::string_view(kLocalOrigin).size()),
        asset_misses());
    if (!asset) return not_found("not found");
    auto* body = new std::vector<uint8_t>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
    auto stream = Owned<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    auto response =
        Owned<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kLocalOrigin);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  });
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const AssetTable& assets) {
  webkit_web_context_register_uri_scheme(context, kScheme, serve, const_cast<AssetTable*>(&assets),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace talvora::shell::gtk
