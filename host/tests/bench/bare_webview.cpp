// The baseline for the shell's figures: one GTK window with a WebKitGTK web view, the benchmark
// page served uncompressed from memory over a custom scheme, and a plain script message handler
// that answers "ID get_exe_dir" by evaluating `__bare(ID, "<folder>")`. Nothing else: no
// secret, no origin check, no queue, no JSON envelope.
#include <gtk/gtk.h>
#include <limits.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// The page's files, linked in as they are.
#define BARE_EMBED(name, path)                                                              \
  asm(".section .rodata\n.balign 16\n.global " #name "_begin\n" #name                       \
      "_begin:\n"                                                                           \
      ".incbin \"" path "\"\n.global " #name "_end\n" #name "_end:\n.byte 0\n.previous\n"); \
  extern "C" const char name##_begin[], name##_end[];

// Each file's bytes lie between name_begin and name_end; the zero byte emitted after the end label
// is not counted in the size. The path macros must be string literals given at compile time.
BARE_EMBED(bare_index_html, BARE_INDEX_HTML)
BARE_EMBED(bare_bench_js, BARE_BENCH_JS)
BARE_EMBED(bare_big_js, BARE_BIG_JS)

namespace {

struct File {
  std::string_view path;
  const char* begin;
  const char* end;
  const char* mime;
};

// "/" and "/index.html" both serve the index page.
const File kFiles[] = {
    {"/", bare_index_html_begin, bare_index_html_end, "text/html"},
    {"/index.html", bare_index_html_begin, bare_index_html_end, "text/html"},
    {"/bench.js", bare_bench_js_begin, bare_bench_js_end, "text/javascript"},
    {"/big.js", bare_big_js_begin, bare_big_js_end, "text/javascript"},
};

// Set once in main before the GTK loop starts, then only read by on_message.
std::string g_exe_dir_literal;

// Escapes only quotes and backslashes: /opt/a"b becomes "/opt/a\"b".
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Paths match exactly. The stream wraps the embedded bytes without copying them, with no destroy
// function since they are static. An unknown path finishes with G_IO_ERROR_NOT_FOUND.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  for (const File& f : kFiles) {
    if (f.path != path) continue;
    GInputStream* stream = g_memory_input_stream_new_from_data(f.begin, f.end - f.begin, nullptr);
    webkit_uri_scheme_request_finish(request, stream, f.end - f.begin, f.mime);
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  // "7 get_exe_dir" yields id "7" and the script __bare(7,"/dir");, and any other command yields
  // null. text is freed only after the script is built, because message and id point into it.
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string_view message(text);
  std::string_view id = message.substr(0, message.find(' '));
  std::string script =
      "__bare(" + std::string(id) + "," +
      (message.substr(id.size() + 1) == "get_exe_dir" ? g_exe_dir_literal : std::string("null")) +
      ");";
  g_free(text);
  // Evaluated without a callback; its result is ignored.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

int main() {
  char exe[PATH_MAX];
  // readlink does not NUL-terminate, so its length n builds the string. Cutting at the last '/'
  // turns /usr/lib/x/bare_webview into /usr/lib/x.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  std::string dir(exe, static_cast<size_t>(n));
  g_exe_dir_literal = json_string(dir.substr(0, dir.rfind('/')));

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare_webview: no display\n");
    // 101 tells a missing display apart from the failure exit 1 above.
    return 101;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marking the scheme secure and CORS-enabled lets the page load as a secure origin and fetch
  // from its own scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page posts its "ID command" strings through the message handler named "bare".
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), view);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // Loads the root, which serve answers with the index page.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_main();
  return 0;
}
