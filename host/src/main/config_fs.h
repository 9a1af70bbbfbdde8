// The file-system steps under the user configuration file, with the system's own error texts.
#pragma once

#include <string>

#include "platform/result.h"

namespace talvora::config {

// Whether the path's attributes can be read, following links.
bool path_exists(const std::string& path);

// The whole content of a file. The error is the system's text of the failure
// (platform::os_error_text).
Result<std::string> read_whole_file(const std::string& path);

}  // namespace talvora::config
