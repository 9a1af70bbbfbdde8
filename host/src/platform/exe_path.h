// The running program's own path and folder.
#pragma once

#include <optional>
#include <string>

namespace talvora::platform {

// Full path of the running executable, or nothing when the system cannot tell.
std::optional<std::string> executable_path();

// The folder of an executable path: its parent, with the root kept as "/" and no trailing
// separator otherwise; nothing when the path has no parent (it names no file). Bytes that are not
// UTF-8 become U+FFFD.
std::optional<std::string> parent_folder(const std::string& path);

}  // namespace talvora::platform
