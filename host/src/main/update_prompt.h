// The update check at start, with the shell's dialog asking the user.
#pragma once

#include <string>

#include "update/updater.h"

namespace talvora::app {

// Main thread, once the window exists: starts the check on the async runtime and returns at once.
void start_update_check(update::Settings settings, std::string app_name);

}  // namespace talvora::app
