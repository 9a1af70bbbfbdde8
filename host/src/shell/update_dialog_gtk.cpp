// The update dialog on GTK 3: a plain dialog window driven by its response signal, never run
// in a loop of its own.
#include <gtk/gtk.h>

#include <cstdio>

#include "shell/gtk_util.h"
#include "shell/update_dialog.h"

namespace talvora::shell {
namespace {

// Decimal megabytes with one decimal place: 2,500,000 bytes gives "2.5".
std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

// The main window: the first visible toplevel that is not a dialog.
GtkWindow* application_window() {
  // The list is new but holds no references to the windows, so only the list itself is freed.
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  // The loop stops at the first match; with none, nullptr is returned and the dialog gets no
  // parent.
  for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (!GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(all);
  return found;
}

// States run kOffered, then kDownloading after Install, then kVerifying once show_verifying is
// called; show_failure moves any state to kFailed. dialog_ turns null when the dialog is closed or
// destroyed, and each public method returns early in that case.
class GtkUpdateDialog final : public UpdateDialog {
 public:
  GtkUpdateDialog(const UpdateOffer& offer, Answers answers) : answers_(std::move(answers)) {
    // GTK's list of toplevels holds the dialog; this reference keeps it until we let it go.
    owned_ = gtk::Owned<GtkDialog>::ref(GTK_DIALOG(gtk_dialog_new()));
    dialog_ = owned_.get();
    GtkWindow* window = GTK_WINDOW(dialog_);
    gtk_window_set_title(window, offer.app_name.c_str());
    if (GtkWindow* parent = application_window()) {
      gtk_window_set_transient_for(window, parent);
      gtk_window_set_destroy_with_parent(window, TRUE);
    }
    gtk_window_set_resizable(window, FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(window), 12);

    GtkWidget* box = gtk_dialog_get_content_area(dialog_);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    // The names are escaped, so markup characters in an app name or version show as they are.
    gchar* headline = g_markup_printf_escaped("<b>%s %s is available.</b>", offer.app_name.c_str(),
                                              offer.version.c_str());
    add_label(box, headline, true);
    g_free(headline);
    add_label(box, ("You have " + offer.running + ". Install the new version now?").c_str(), false);
    if (!offer.notes.empty()) {
      // A text view lays out only what is in sight, a little at a time; a wrapping label
      // measures all its text at once, on the main thread.
      GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                     GTK_POLICY_AUTOMATIC);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
      gtk_widget_set_size_request(scroller, 480, 200);
      GtkWidget* notes = gtk_text_view_new();
      GtkTextView* view = GTK_TEXT_VIEW(notes);
      gtk_text_view_set_editable(view, FALSE);
      gtk_text_view_set_cursor_visible(view, FALSE);
      gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
      gtk_text_view_set_left_margin(view, 6);
      gtk_text_view_set_right_margin(view, 6);
      const std::string shown = shown_notes(offer.notes);
      gtk_text_buffer_set_text(gtk_text_view_get_buffer(view), shown.data(),
                               static_cast<gint>(shown.size()));
      gtk_container_add(GTK_CONTAINER(scroller), notes);
      gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
    }
    // no_show_all keeps the progress bar and status label out of the show_all at the end; each is
    // shown only when its state is reached.
    progress_ = GTK_PROGRESS_BAR(gtk_progress_bar_new());
    gtk_progress_bar_set_show_text(progress_, TRUE);
    gtk_widget_set_no_show_all(GTK_WIDGET(progress_), TRUE);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(progress_), FALSE, FALSE, 0);
    status_ = GTK_LABEL(gtk_label_new(""));
    configure_label(GTK_WIDGET(status_));
    gtk_widget_set_no_show_all(GTK_WIDGET(status_), TRUE);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(status_), FALSE, FALSE, 0);

    // Escape and the window's close button also send a response other than ACCEPT, so in kOffered
    // they decline just as Later does.
    dismiss_ = gtk_dialog_add_button(dialog_, "_Later", GTK_RESPONSE_CANCEL);
    install_ = gtk_dialog_add_button(dialog_, "_Install", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(dialog_, GTK_RESPONSE_ACCEPT);
    gtk_style_context_add_class(gtk_widget_get_style_context(install_), "suggested-action");
    // `this` is handed to GTK raw; forget() disconnects every handler before the object or the
    // widget goes.
    response_ = gtk::connect(dialog_, "response", on_response, this);
    // Closing is answered through the response; the dialog goes only when we say so.
    delete_ = gtk::connect(dialog_, "delete-event", gtk_true, nullptr);
    // The dialog goes with the main window when that is closed first.
    destroy_ = gtk::connect(dialog_, "destroy", on_destroy, this);
    gtk_widget_show_all(GTK_WIDGET(dialog_));
    gtk_widget_grab_focus(install_);
    gtk_window_present(window);
  }

  ~GtkUpdateDialog() override { close(); }

  // Worked example: 1,500,000 of 3,000,000 bytes gives a fraction of 0.5 and "1.5 of 3.0 MB". An
  // unknown or zero total pulses the bar instead. Calls outside kDownloading are ignored.
  void show_progress(uint64_t received, std::optional<uint64_t> total) override {
    if (dialog_ == nullptr || state_ != State::kDownloading) return;
    if (total && *total > 0) {
      gtk_progress_bar_set_fraction(progress_, static_cast<double>(received) / *total);
      set_progress_text(megabytes(received) + " of " + megabytes(*total) + " MB");
    } else {
      gtk_progress_bar_pulse(progress_);
      set_progress_text(megabytes(received) + " MB");
    }
  }

  void show_verifying() override {
    if (dialog_ == nullptr) return;
    state_ = State::kVerifying;
    gtk_progress_bar_set_fraction(progress_, 1.0);
    set_progress_text("Verifying the update…");
    // With Cancel disabled, only Escape or closing can still send a response, and kVerifying
    // ignores it.
    gtk_widget_set_sensitive(dismiss_, FALSE);
  }

  void show_failure(const std::string& text) override {
    if (dialog_ == nullptr) return;
    state_ = State::kFailed;
    gtk_widget_hide(GTK_WIDGET(progress_));
    gtk_label_set_text(status_, ("The update could not be installed: " + text + ".").c_str());
    gtk_widget_show(GTK_WIDGET(status_));
    // Closing is allowed again: in kFailed any response closes the dialog.
    gtk_button_set_label(GTK_BUTTON(dismiss_), "_Close");
    gtk_widget_set_sensitive(dismiss_, TRUE);
    gtk_widget_grab_focus(dismiss_);
  }

 private:
  enum class State { kOffered, kDownloading, kVerifying, kFailed };

  static void configure_label(GtkWidget* label) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  }

  static void add_label(GtkWidget* box, const char* text, bool markup) {
    GtkWidget* label = gtk_label_new(nullptr);
    if (markup) {
      gtk_label_set_markup(GTK_LABEL(label), text);
    } else {
      gtk_label_set_text(GTK_LABEL(label), text);
    }
    configure_label(label);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  }

  void set_progress_text(const std::string& text) {
    gtk_progress_bar_set_text(progress_, text.c_str());
  }

  // Reached when GTK destroys the dialog itself, for instance along with its parent window.
  static void on_destroy(GtkWidget*, gpointer self) {
    gtk::guarded([&] { static_cast<GtkUpdateDialog*>(self)->forget(); });
  }

  // The widgets are gone or going: nothing may touch them any more.
  void forget() {
    // The handlers are disconnected before dialog_ is cleared, so no signal can reach this object
    // afterwards.
    response_.disconnect();
    delete_.disconnect();
    destroy_.disconnect();
    dialog_ = nullptr;
  }

  static void on_response(GtkDialog*, gint response, gpointer self) {
    gtk::guarded([&] { static_cast<GtkUpdateDialog*>(self)->respond(response); });
  }

  void respond(gint response) {
    switch (state_) {
      case State::kOffered:
        if (response == GTK_RESPONSE_ACCEPT) {
          state_ = State::kDownloading;
          gtk_widget_hide(install_);
          gtk_button_set_label(GTK_BUTTON(dismiss_), "_Cancel");
          gtk_widget_show(GTK_WIDGET(progress_));
          set_progress_text("Downloading…");
          gtk_widget_grab_focus(dismiss_);
          answers_.install();
        } else {
          // The dialog is closed before decline runs, so by then dialog_ is null and later calls
          // on this object do nothing.
          close();
          answers_.decline();
        }
        break;
      case State::kDownloading:
        // cancel returning false leaves both the dialog and kDownloading as they are.
        if (answers_.cancel()) close();
        break;
      case State::kVerifying:
        break;
      case State::kFailed:
        close();
        break;
    }
  }

  // Can be called again safely, since dialog_ is null after the first call. forget() runs first so
  // the destroy signal does not reach on_destroy; the widget is then destroyed, and our own
  // reference is dropped last.
  void close() {
    if (dialog_ == nullptr) return;
    GtkWidget* widget = GTK_WIDGET(dialog_);
    forget();
    gtk_widget_destroy(widget);
    owned_.reset();
  }

  Answers answers_;
  State state_ = State::kOffered;
  gtk::Owned<GtkDialog> owned_;
  GtkDialog* dialog_ = nullptr;  // owned_'s, until the dialog is closed
  GtkProgressBar* progress_ = nullptr;
  GtkLabel* status_ = nullptr;
  GtkWidget* dismiss_ = nullptr;
  GtkWidget* install_ = nullptr;
  gtk::SignalGuard response_;
  gtk::SignalGuard delete_;
  gtk::SignalGuard destroy_;
};

}  // namespace

// The dialog is on screen when this returns; dropping the returned pointer closes it.
std::unique_ptr<UpdateDialog> UpdateDialog::open(const UpdateOffer& offer, Answers answers) {
  return std::make_unique<GtkUpdateDialog>(offer, std::move(answers));
}

}  // namespace talvora::shell
