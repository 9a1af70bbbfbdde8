#include "main/update_prompt.h"

#include <exception>

#include "platform/diagnostics.h"
#include "shell/main_queue.h"
#include "shell/shell.h"
#include "shell/update_dialog.h"
#include "update/install.h"

namespace talvora::app {
namespace {

void report(std::string line) {
  platform::diagnostics().write(platform::Stream::err, "talvora: " + std::move(line));
}

// Lines go to standard error; questions and progress to the dialog.
class DialogUi final : public update::Ui {
 public:
  DialogUi(std::string app_name, std::string running)
      : app_name_(std::move(app_name)), running_(std::move(running)) {}

  void set_updater(std::shared_ptr<update::Updater> updater) { updater_ = std::move(updater); }

  void offer(const update::Release& release) override {
    version_ = release.version_text;
    report("update check: " + version_ + " is available");
    dialog_ =
        shell::UpdateDialog::open({app_name_, release.version_text, running_, release.notes},
                                  {.install = [this] { updater_->install(); },
                                   .decline =
                                       [this] {
                                         updater_->cancel();
                                         report("the update to " + version_ + " was declined");
                                       },
                                   .cancel =
                                       [this] {
                                         const bool stopped = updater_->cancel();
                                         if (stopped) report("the update download was cancelled");
                                         return stopped;
                                       }});
  }
  void nothing_offered(const std::string& line) override { report(line); }
  void progress(uint64_t received, std::optional<uint64_t> total) override {
    if (dialog_) dialog_->show_progress(received, total);
  }
  void verifying() override {
    if (dialog_) dialog_->show_verifying();
  }
  void failed(const std::string& text) override {
    report("the update failed: " + text);
    if (dialog_) dialog_->show_failure(text);
  }
  void installed(const std::string& path) override {
    report("updated to " + version_ + ", starting " + path);
    // The new program starts once this one has saved its state, as at an ordinary close.
    shell::quit([path] {
      if (auto started = update::start_program(path); !started) report(started.error());
    });
  }

 private:
  const std::string app_name_, running_;
  std::string version_;
  std::shared_ptr<update::Updater> updater_;
  std::unique_ptr<shell::UpdateDialog> dialog_;
};

}  // namespace

void start_update_check(update::Settings settings, std::string app_name) {
  auto ui = std::make_shared<DialogUi>(std::move(app_name), settings.running_text);
  // The updater and its interface hold each other for the rest of the process: the dialog may
  // be answered and a worker may report at any time. Held from here as well, never destroyed (as
  // the runtime's pool is), so that they stay reachable and are not counted as leaked.
  static auto* const running = new std::shared_ptr<DialogUi>;
  *running = ui;
  auto queue = std::make_shared<shell::MainQueue>();
  auto updater = update::Updater::create(
      std::move(settings), ui,
      [queue](std::function<void()> call) { queue->post(std::move(call)); });
  ui->set_updater(updater);
  updater->check();
}

}  // namespace talvora::app
