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

// `__TALVORA_HOST__.b("event","label",'<head>','<Base64 of the bytes>','<tail>');`: the page
// decodes the bytes into the array of their values, so that its listeners get the payload whose
// JSON text is head, array, tail. A byte in Base64 takes a third of the text that it takes in
// decimal, and turning it back into a number costs far less than parsing JSON.
std::string bytes_event_script(std::string_view event, std::string_view label,
                               const BytesPayload& payload);

}  // namespace talvora::shell
