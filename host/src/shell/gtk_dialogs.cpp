// The dialog group: file choosers and message dialogs, modal to the calling window. Each dialog
// answers its call from its "response" signal, so the event loop runs on while it is open.
#include <memory>
#include <string>
#include <vector>

#include "shell/channel.h"
#include "shell/gtk_services.h"
#include "shell/gtk_util.h"
#include "shell/services/fs_scope.h"

namespace talvora::shell::gtk {
namespace {

using Answer = std::function<void(GtkDialog* dialog, int response, Reply& reply)>;

// One open dialog and the call it answers; gone with the dialog's widget.
struct OpenDialog {
  // Moved in from the service call, so the dialog answers the call through this one object;
  // `answer` gets it by reference when the response comes.
  Reply reply;
  // Called with the dialog and its response id; it has to settle the reply then, since on_response
  // destroys the dialog as soon as it returns.
  Answer answer;
  // The "response" and "destroy" connections, both carrying this struct as their data.
  std::vector<SignalGuard> signals;
};

// Answers first and destroys the widget second; the destroy emits "destroy", whose handler deletes
// the OpenDialog, so `open` is not used after the destroy call.
void on_response(GtkDialog* dialog, int response, gpointer data) {
  guarded([&] {
    auto* open = static_cast<OpenDialog*>(data);
    open->answer(dialog, response, open->reply);
    gtk_widget_destroy(GTK_WIDGET(dialog));
  });
}

// Every way a dialog ends passes through here: after on_response, or when the parent window is
// destroyed and takes the dialog with it.
void on_destroy(GtkWidget*, gpointer data) {
  guarded([&] {
    // A dialog destroyed with its window rejects its call through the reply's own drop.
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    // Cleared while the struct is still alive, so both handlers are disconnected before the
    // pointer they were given is freed at the end of this scope.
    open->signals.clear();
  });
}

// Shows `dialog` (a new toplevel, which GTK's list of toplevels holds until it is destroyed)
// over `parent` and answers `reply` from its response.
void show(GtkWidget* dialog, GtkWindow* parent, Reply reply, Answer answer) {
  // With no parent, because the calling window is unknown or gone, the dialog still shows, only
  // not transient for any window.
  if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Closing the calling window then destroys the dialog too, which reaches on_destroy with the
  // reply still unanswered.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // Kept on the heap because it must outlive this call and live across the event loop until
  // on_destroy deletes it.
  auto* open = new OpenDialog{std::move(reply), std::move(answer), {}};
  open->signals.push_back(connect(dialog, "response", on_response, open));
  open->signals.push_back(connect(dialog, "destroy", on_destroy, open));
  gtk_window_present(GTK_WINDOW(dialog));
}

// Empty for a missing member, a member that is not a string, or an `object` that is not an object.
std::string text_member(const Json& object, const char* name) {
  const Json& value = object.is_object() ? object.value(name, Json()) : Json();
  return value.is_string() ? value.get<std::string>() : std::string();
}

// True only for a JSON boolean true: the string "true" or the number 1 both give false.
bool flag_member(const Json& object, const char* name) {
  const Json& value = object.value(name, Json());
  return value.is_boolean() && value.get<bool>();
}

// "Name" with extensions ["txt", "md"] becomes a filter for *.txt and *.md.
void add_filters(GtkFileChooser* chooser, const Json& filters) {
  // Any value but an array adds no filter at all.
  if (!filters.is_array()) return;
  for (const Json& entry : filters) {
    // The floating reference is sunk, so `filter` owns a full reference and releases it at the end
    // of each iteration.
    auto filter =
        Owned<GtkFileFilter>::adopt(GTK_FILE_FILTER(g_object_ref_sink(gtk_file_filter_new())));
    gtk_file_filter_set_name(filter.get(), text_member(entry, "name").c_str());
    const Json& extensions = entry.is_object() ? entry.value("extensions", Json()) : Json();
    // An entry with no array of extensions is skipped before it is added.
    if (!extensions.is_array()) continue;
    for (const Json& extension : extensions) {
      // Only strings become patterns: for {"name": "Docs", "extensions": ["txt", 3, "md"]} the
      // filter gets *.txt and *.md, and 3 is ignored.
      if (extension.is_string())
        gtk_file_filter_add_pattern(filter.get(), ("*." + extension.get<std::string>()).c_str());
    }
    // Added even when no extension was a string, in which case the filter has a name and no
    // pattern.
    gtk_file_chooser_add_filter(chooser, filter.get());
  }
}

// A folder opens the chooser there; a file path opens its folder with its name filled in.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  // An empty path leaves the chooser at its own starting folder.
  if (path.empty()) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // For "/tmp/out.txt" the folder is "/tmp" and the name "out.txt", used only when saving; both
  // strings come from GLib and are freed with g_free below.
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* name = g_path_get_basename(path.c_str());
  gtk_file_chooser_set_current_folder(chooser, folder);
  if (saving) gtk_file_chooser_set_current_name(chooser, name);
  g_free(folder);
  g_free(name);
}

// Each GLib string is copied into the vector and then freed, and the list itself is freed after,
// so the caller holds only std::string values, in the chooser's order.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* at = files; at != nullptr; at = at->next) {
    paths.emplace_back(static_cast<char*>(at->data));
    g_free(at->data);
  }
  g_slist_free(files);
  return paths;
}

void file_dialog(ServiceCall& call, GtkWindow* parent,
                 const std::shared_ptr<services::FsScope>& scope, bool saving) {
  const Json& options = call.args;
  // A save dialog ignores both flags: it always picks one file, never a folder.
  const bool directory = !saving && flag_member(options, "directory");
  const bool multiple = !saving && flag_member(options, "multiple");
  const GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_member(options, "title");
  if (title.empty()) title = saving ? "Save File" : directory ? "Open Folder" : "Open File";
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  saving ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // The chooser asks before replacing a file that exists, so an accepted save path may name an
  // existing file.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Only local files are offered, since the answers are file-system paths.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, options.value("filters", Json()));
  apply_default_path(chooser, text_member(options, "defaultPath"), saving);

  show(dialog, parent, std::move(call.reply),
       [scope, multiple, directory](GtkDialog* d, int response, Reply& reply) {
         // Cancel, closing the dialog and any response other than accept resolve with null rather
         // than reject.
         if (response != GTK_RESPONSE_ACCEPT) return reply.resolve(Json());
         const std::vector<std::string> paths = chosen_paths(GTK_FILE_CHOOSER(d));
         if (paths.empty()) return reply.resolve(Json());
         for (const std::string& path : paths) {
           // Each chosen path is passed to the scope before anything is answered; the first path
           // it refuses rejects the whole call with the scope's error.
           auto allowed = directory ? scope->allow_folder(path) : scope->allow_file(path);
           if (!allowed) return reply.reject(std::move(allowed).take_error());
         }
         // A single selection answers one string; `multiple` answers an array, even when it holds
         // one path.
         if (!multiple) return reply.resolve(paths.front());
         reply.resolve(Json(paths));
       });
}

// message: OK alone; ask: Yes and No; confirm: OK and Cancel.
enum class Buttons { kOk, kYesNo, kOkCancel };

// `options` may be a bare string, taken as the title, or an object with `title` and `kind`.
void message_dialog(ServiceCall& call, GtkWindow* parent, const char* name, Buttons buttons) {
  // Only `message` is checked: a bad `options` just leaves the title and the kind empty.
  if (!call.args.value("message", Json()).is_string())
    return call.reply.reject(std::string("invalid args for ") + name +
                             ": `message` must be a string");
  const std::string message = text_member(call.args, "message");
  const Json& options = call.args.value("options", Json());
  const std::string title =
      options.is_string() ? options.get<std::string>() : text_member(options, "title");
  const std::string kind = text_member(options, "kind");
  // A kind of "warning" or "error" wins; otherwise a message gets the info icon, and ask and
  // confirm get the question icon.
  const GtkMessageType type = kind == "warning"         ? GTK_MESSAGE_WARNING
                              : kind == "error"         ? GTK_MESSAGE_ERROR
                              : buttons == Buttons::kOk ? GTK_MESSAGE_INFO
                                                        : GTK_MESSAGE_QUESTION;
  // The message is passed as the argument of a "%s" format, so any '%' in it is shown as written.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type,
                                             buttons == Buttons::kYesNo      ? GTK_BUTTONS_YES_NO
                                             : buttons == Buttons::kOkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                             : GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                  buttons == Buttons::kYesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  show(dialog, parent, std::move(call.reply), [buttons](GtkDialog*, int response, Reply& reply) {
    // A message answers null; ask and confirm answer true only for Yes or OK, so No, Cancel,
    // Escape and closing the dialog all give false.
    if (buttons == Buttons::kOk) return reply.resolve(Json());
    reply.resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  });
}

}  // namespace

void add_dialog_services(PageChannel& channel, WindowOf window_of,
                         std::shared_ptr<services::FsScope> scope) {
  channel.add_service("dialog.open", [window_of, scope](ServiceCall& call) {
    // The window is looked up on each call, so a window that has closed since gives a null parent.
    file_dialog(call, window_of(call.window), scope, false);
  });
  channel.add_service("dialog.save", [window_of, scope](ServiceCall& call) {
    file_dialog(call, window_of(call.window), scope, true);
  });
  const std::pair<const char*, Buttons> messages[] = {
      {"dialog.message", Buttons::kOk},
      {"dialog.ask", Buttons::kYesNo},
      {"dialog.confirm", Buttons::kOkCancel},
  };
  // `name` points at a string literal, so the lambda can keep the pointer after this array goes
  // out of scope.
  for (const auto& [name, buttons] : messages) {
    channel.add_service(name, [window_of, name, buttons](ServiceCall& call) {
      message_dialog(call, window_of(call.window), name, buttons);
    });
  }
}

}  // namespace talvora::shell::gtk
