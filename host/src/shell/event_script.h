// The script text that hands one event to the page's dispatcher.
#pragma once

#include <string>
#include <string_view>

#include "shell/command.h"

namespace talvora::shell {

// `__TALVORA_HOST__.e("event","label",'<payload JSON>');` with the payload written by `write`
// straight into the text. The payload travels as a string that the page parses.
std::string event_script(std::string_view event, std::string_view label,
                         const PayloadWriter& write);

}  // namespace talvora::shell
