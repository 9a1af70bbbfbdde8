// The file-system steps under the user configuration file, with the system's own error texts.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::config {

// The system's description of an error number with the number itself:
// "Not a directory (os error 20)".
std::string os_error_text(int code);

// Creates `folder` and every missing folder above it, each with mode 0700; an existing folder is
// left as it is. The error is os_error_text of the failure.
Result<void> create_folders(const std::string& folder);

// Whether the path's attributes can be read, following links.
bool path_exists(const std::string& path);

// The whole content of a file. The error is os_error_text of the failure.
Result<std::string> read_whole_file(const std::string& path);

// Puts `content` in the place of `path` so that the path always names either its old content or
// the new one, whole: a sibling file (mode 0600) is written and flushed, renamed over the path,
// and the folder is flushed. The error is os_error_text of the failure.
Result<void> replace_file(const std::string& path, std::string_view content);

}  // namespace talvora::config
