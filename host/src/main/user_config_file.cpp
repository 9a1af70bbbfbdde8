/*
 * Locates, reads and writes the per-user JSON file, keeping the login token protected on disk and
 * plain in memory. read_config_object unprotects a protected token, and write_config_object seals
 * a non-empty text token in a copy, so callers handle only plain text. Every other member passes
 * through unchanged. Errors carry a fixed prefix naming the step that failed.
 */
#include "main/user_config_file.h"

#include "main/config_json.h"
#include "platform/data_protection.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform_table.h"

namespace talvora::app {
namespace {

constexpr const char kFileName[] = "user-config.json";

std::optional<std::string> base_folder() {
  // The environment variable wins over the platform's roaming data folder.
  if (auto appdata = platform::env("APPDATA")) return appdata;
  return platform::roaming_data_folder();
}

}  // namespace

Result<std::string> user_config_path() {
  auto base = base_folder();
  // A base that is missing or is not valid UTF-8 gives this same error.
  if (!base || utf8_fault(*base)) return make_error("APPDATA env var not found");
  const std::string folder = platform::join_path(*base, platform::kUserConfigFolderName);
  if (auto made = platform::make_private_folders(folder); !made) {
    return make_error("Failed to create config dir: " + made.error());
  }
  return platform::join_path(folder, kFileName);
}

Result<nlohmann::json> read_config_object(const std::string& path) {
  auto content = platform::read_file_if_present(path);
  if (!content) return make_error("Failed to read config: " + content.error());
  // A file that does not exist reads as an empty object, not an error.
  if (!*content) return nlohmann::json::object();
  if (auto fault = utf8_fault(**content)) return make_error("Failed to read config: " + *fault);
  auto value = parse_json_text(**content);
  if (!value) return make_error("Invalid config JSON: " + value.error());
  // A valid JSON value that is not an object, such as an array, is dropped and replaced by an
  // empty object.
  if (!value->is_object()) return nlohmann::json::object();

  nlohmann::json object = std::move(value).value();
  auto token = object.find(kLoginTokenMember);
  if (token != object.end() && token->is_string() &&
      platform::looks_protected(token->get_ref<const std::string&>())) {
    // A token that cannot be opened (another user's or machine's key, a damaged value) counts as
    // none: the user signs in again rather than being locked out by a failing command.
    auto plain = platform::unprotect(token->get_ref<const std::string&>(), kLoginTokenMember);
    // The opened token must also be valid UTF-8 to be kept, since it is later handled as JSON
    // text.
    const bool usable = plain.ok() && !utf8_fault(*plain);
    *token = usable ? std::move(plain).value() : std::string();
  }
  return object;
}

Result<void> write_config_object(const std::string& path, const nlohmann::json& object) {
  const nlohmann::json* to_write = &object;
  nlohmann::json sealed_copy;
  if (object.is_object()) {
    auto token = object.find(kLoginTokenMember);
    if (token != object.end() && token->is_string() &&
        !token->get_ref<const std::string&>().empty()) {
      // Sealed bytes would hide a token that is not text from the writer's own check.
      if (auto fault = utf8_fault(token->get_ref<const std::string&>())) {
        return make_error("Failed to serialize config: " + *fault);
      }
      auto sealed = platform::protect(token->get_ref<const std::string&>(), kLoginTokenMember);
      if (!sealed) return make_error("Failed to serialize config: " + sealed.error());
      // The caller's object is left untouched; only the copy holds the sealed token.
      sealed_copy = object;
      sealed_copy[kLoginTokenMember] = std::move(sealed).value();
      to_write = &sealed_copy;
    }
  }
  auto text = pretty_json_text(*to_write);
  if (!text) return make_error("Failed to serialize config: " + text.error());
  if (auto written = platform::replace_file(path, *text); !written) {
    return make_error("Failed to write config: " + written.error());
  }
  return {};
}

}  // namespace talvora::app
