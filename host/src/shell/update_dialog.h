// The shell's own dialog that offers an update, behind an interface without GTK. Everything here
// runs on the main thread; nothing waits for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace talvora::shell {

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
