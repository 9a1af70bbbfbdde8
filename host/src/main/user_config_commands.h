// The commands get_user_config and save_user_config: the account service's address and the login
// token, kept in user-config.json from one run to the next.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::app {

struct UserConfig {
  std::string serverurl;
  std::string loginToken;
};

inline constexpr std::string_view DEFAULT_SERVER_URL = TALVORA_DEFAULT_SERVER_URL;

// Answers the stored address (the default when it is empty) and token; writes the file only when
// it does not exist yet.
Result<UserConfig> get_user_config();

// Merges the given values into the file, keeping every other member, and writes it back.
Result<UserConfig> save_user_config(std::optional<std::string> serverurl,
                                    std::optional<std::string> loginToken);

// {"loginToken": ..., "serverurl": ...}
nlohmann::json user_config_to_json(const UserConfig& config);

}  // namespace talvora::app
