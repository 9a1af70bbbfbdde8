// The fixed description of the application that main hands to the window shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "main/update_source.h"
#include "platform/result.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace talvora::app {

inline constexpr char kProductName[] = "Talvora";
inline constexpr char kVersion[] = "2.16.1";
inline constexpr char kAuthors[] = "Talvora";
inline constexpr char kDescription[] = "Talvora - A cross platform AI assistant.";

// The regular expression that bounds what the shell's open service opens.
inline constexpr char SHELL_OPEN_RULE[] = "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";

// Builds the configuration; a value that does not convert is an error that ends the start.
Result<shell::AppConfig> build_app_configuration(const shell::AssetTable& assets);

// Converts the update endpoint and public key; either failing ends the start like any value
// above. The program file to replace is the running one.
Result<update::Settings> build_update_settings(const UpdateSource& source);

}  // namespace talvora::app
