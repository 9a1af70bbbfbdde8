// The fixed description of the application that main hands to the window shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "shell/shell.h"

namespace talvora::app {

inline constexpr char kProductName[] = "Talvora";
inline constexpr char kVersion[] = "2.16.1";
inline constexpr char kAuthors[] = "Talvora";
inline constexpr char kDescription[] = "Talvora - A cross platform AI assistant.";

// The regular expression that bounds what the shell's open service opens.
inline constexpr char SHELL_OPEN_RULE[] = "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+";

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

// Semantic Versioning 2.0.0: numbers without leading zeros, optional pre-release and build.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Builds the configuration; a value that does not convert is an error that ends the start.
Result<shell::AppConfig> build_app_configuration(const shell::AssetTable& assets);

}  // namespace talvora::app
