// Process start: put the window-shell application together and hand it the event loop.
#include <csignal>
#include <exception>
#include <string>

#include "main/app_config.h"
#include "main/dispatcher.h"
#include "main/update_prompt.h"
#include "main/update_source.h"
#include "platform/diagnostics.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process_exit.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "shell/window_state.h"

namespace {

void report(std::string line) {
  talvora::platform::diagnostics().write(talvora::platform::Stream::err, std::move(line));
}

// Run before the constructors of every library, which may already open a descriptor (the display
// connection among them): one that lands on a closed 1 would take the diagnostic lines.
void before_libraries(int, char**, char**) {
  talvora::platform::open_closed_standard_streams();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kBeforeLibraries)(int, char**, char**) = before_libraries;

}  // namespace

int main() {
  // Standard output may be a pipe whose reader has gone: a diagnostic line written then must fail
  // with EPIPE, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Whatever escapes on the main thread cannot be handled: exit code 101.
  std::set_terminate([] {
    report("talvora: unrecoverable error on the main thread");
    talvora::platform::exit_now(101);
  });
  try {
    // The web view shares this folder with the token key; the program runs on without it, and
    // the commands that need the key report their own error.
    if (auto made = talvora::platform::make_webview_data_folder_private(); !made) {
      report("talvora: " + made.error());
    }
    talvora::shell::AppBuilder builder;
    builder.set_command_handler(talvora::app::dispatch_command);
    builder.add_plugin(talvora::shell::make_window_state_plugin());

    auto config = talvora::app::build_app_configuration(talvora::shell::embedded_assets());
    auto updates = talvora::app::build_update_settings(talvora::app::update_source());
    if (!config || !updates) {
      report("talvora: invalid application configuration: " +
             (config ? updates.error() : config.error()));
      talvora::platform::exit_now(101);
    }
    config->page_console_to_stdout = TALVORA_PAGE_CONSOLE != 0;
    config->started = [settings = std::move(updates).value(), name = config->package.product_name] {
      talvora::app::start_update_check(settings, name);
    };
    auto run = builder.build_and_run(std::move(config).value());
    report("error while running the window-shell application: " + run.error());
  } catch (const std::exception& e) {
    talvora::platform::exit_unrecoverable("the main thread", e.what());
  }
  talvora::platform::exit_now(101);
}
