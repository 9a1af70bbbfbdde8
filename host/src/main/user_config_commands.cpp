/*
 * Implements the two user-config commands over the file helpers. Each finds the path, reads the
 * object with the token already plain, and builds a UserConfig from its two text members.
 * get_user_config writes only when no file exists yet, seeding it with the defaulted address and
 * the token. save_user_config merges the given members and always writes the whole object back, so
 * other members survive.
 */
#include "main/user_config_commands.h"

#include "main/user_config_file.h"
#include "platform/files.h"

namespace talvora::app {
namespace {

// A member's text, or the empty text when it is missing or not a string.
std::string text_of(const nlohmann::json& object, const char* member) {
  auto found = object.find(member);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

Result<UserConfig> get_user_config() {
  auto path = user_config_path();
  if (!path) return path.error_passed();
  auto object = read_config_object(*path);
  if (!object) return object.error_passed();

  UserConfig config{text_of(*object, kServerUrlMember), text_of(*object, kLoginTokenMember)};
  // An empty or missing address answers the default; for example, a file with serverurl "" yields
  // DEFAULT_SERVER_URL, while an existing file is left as it is.
  if (config.serverurl.empty()) config.serverurl = DEFAULT_SERVER_URL;

  if (!platform::path_exists(*path)) {
    (*object)[kServerUrlMember] = config.serverurl;
    (*object)[kLoginTokenMember] = config.loginToken;
    if (auto written = write_config_object(*path, *object); !written) {
      return written.error_passed();
    }
  }
  return config;
}

Result<UserConfig> save_user_config(std::optional<std::string> serverurl,
                                    std::optional<std::string> loginToken) {
  auto path = user_config_path();
  if (!path) return path.error_passed();
  auto object = read_config_object(*path);
  if (!object) return object.error_passed();

  if (serverurl) (*object)[kServerUrlMember] = std::move(*serverurl);
  if (loginToken) (*object)[kLoginTokenMember] = std::move(*loginToken);

  UserConfig config{text_of(*object, kServerUrlMember), text_of(*object, kLoginTokenMember)};
  // Here the default is also put into the object, so a save that clears the address stores the
  // default.
  if (config.serverurl.empty()) {
    config.serverurl = DEFAULT_SERVER_URL;
    (*object)[kServerUrlMember] = config.serverurl;
  }

  if (auto written = write_config_object(*path, *object); !written) {
    return written.error_passed();
  }
  return config;
}

nlohmann::json user_config_to_json(const UserConfig& config) {
  return nlohmann::json{{kServerUrlMember, config.serverurl},
                        {kLoginTokenMember, config.loginToken}};
}

}  // namespace talvora::app
