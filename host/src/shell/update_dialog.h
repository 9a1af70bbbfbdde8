// The shell's own dialog that offers an update, behind an interface without GTK. Everything here
// runs on the main thread; nothing waits for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::shell {

// The most of a release's notes that the dialog shows, in bytes of UTF-8: a manifest may hold a
// megabyte of them, which no one reads in a dialog and whose layout would hold up the main thread.
inline constexpr size_t kShownNotesBytes = 64 * 1024;

// The longest run without white space that the dialog shows on one line. Laying out a run with
// nowhere to wrap takes time that grows with the square of its length (six seconds for 64 KiB),
// so a longer run goes on a new line.
inline constexpr size_t kLongestShownRun = 2048;

// What the dialog shows of `notes`: valid UTF-8 without NUL (what a text view takes), no run
// longer than kLongestShownRun, at most kShownNotesBytes in all, cut between two characters and
// followed by a line that says so.
std::string shown_notes(std::string_view notes);

struct UpdateOffer {
  std::string app_name;  // the dialog's title
  std::string version;   // on offer
  std::string running;   // the version now running
  std::string notes;
};

class UpdateDialog {
 public:
  struct Answers {
    // Install, the default button (Return).
    std::function<void()> install;
    // Later, Escape or closing the dialog, before anything was installed.
    std::function<void()> decline;
    // Cancel, Escape or closing the dialog during the download; false when it is too late, and
    // the dialog then stays.
    std::function<bool()> cancel;
  };

  // Shows the offer over the application's window and returns at once.
  static std::unique_ptr<UpdateDialog> open(const UpdateOffer& offer, Answers answers);

  virtual ~UpdateDialog() = default;
  virtual void show_progress(uint64_t received, std::optional<uint64_t> total) = 0;
  virtual void show_verifying() = 0;
  virtual void show_failure(const std::string& text) = 0;
};

}  // namespace talvora::shell
