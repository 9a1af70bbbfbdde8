#include "main/update_prompt.h"

#include <cstdio>
#include <exception>

#include "shell/main_queue.h"
#include "shell/shell.h"
#include "shell/update_dialog.h"
#include "update/install.h"

namespace talvora::app {
namespace {

// Lines go to standard error; questions and progress to the dialog.
class DialogUi final : public update::Ui {
 public:
  DialogUi(std::string app_name, std::string running)
      : app_name_(std::move(app_name)), running_(std::move(running)) {}

  void set_updater(std::shared_ptr<update::Updater> updater) { updater_ = std::move(updater); }

  void offer(const update::Release& release) override {
    version_ = release.version_text;
    std::fprintf(stderr, "talvora: update check: %s is available\n", version_.c_str());
    dialog_ = shell::UpdateDialog::open(
        {app_name_, release.version_text, running_, release.notes},
        {.install = [this] { updater_->install(); },
         .decline =
             [this] {
               updater_->cancel();
               std::fprintf(stderr, "talvora: the update to %s was declined\n", version_.c_str());
             },
         .cancel =
             [this] {
               const bool stopped = updater_->cancel();
               if (stopped) std::fprintf(stderr, "talvora: the update download was cancelled\n");
               return stopped;
             }});
  }
  void nothing_offered(const std::string& line) override {
    std::fprintf(stderr, "talvora: %s\n", line.c_str());
  }
  void progress(uint64_t received, std::optional<uint64_t> total) override {
    if (dialog_) dialog_->show_progress(received, total);
  }
  void verifying() override {
    if (dialog_) dialog_->show_verifying();
  }
  void failed(const std::string& text) override {
    std::fprintf(stderr, "talvora: the update failed: %s\n", text.c_str());
    if (dialog_) dialog_->show_failure(text);
  }
  void installed(const std::string& path) override {
    std::fprintf(stderr, "talvora: updated to %s, starting %s\n", version_.c_str(), path.c_str());
    // The new program starts once this one has saved its state, as at an ordinary close.
    shell::quit([path] {
      if (auto started = update::start_program(path); !started)
        std::fprintf(stderr, "talvora: %s\n", started.error().c_str());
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
