// The host's single entry for the page's commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/command.h"

namespace talvora::app {

// Picks the command by its exact name and answers through the call's reply: at once for the
// immediate commands, later from a task for stream_fetch, never for exit_app.
void dispatch_command(shell::CommandCall call);

// The program's folder; "/opt/talvora" when it cannot be found.
std::string get_exe_dir();

// Flushes standard output and ends the process with exit code 0, answering nothing.
[[noreturn]] void exit_app();

// The shell's optional-text argument rule: a missing member or null is absent, a string is the
// text, anything else is the invalid-argument text naming the argument and the command.
Result<std::optional<std::string>> read_optional_text(const shell::Json& args,
                                                      std::string_view argument,
                                                      std::string_view command);

}  // namespace talvora::app
