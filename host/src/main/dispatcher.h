// The host's single entry for the page's commands.
#pragma once

#include <string>

#include "shell/command.h"

namespace talvora::app {

// Picks the command by its exact name and answers through the call's reply: at once for the
// immediate commands, later from a task for stream_fetch, never for exit_app.
void dispatch_command(shell::CommandCall call);

// The program's folder; "/opt/talvora" when it cannot be found.
std::string get_exe_dir();

// Flushes standard output and ends the process with exit code 0, answering nothing.
[[noreturn]] void exit_app();

}  // namespace talvora::app
