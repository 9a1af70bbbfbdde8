/*
 * Checks the build's fixed values and assembles from them the shell's application description and
 * the updater's settings. A version or open rule that does not convert ends the start here rather
 * than failing later, and every error comes back through the Result.
 */
#include "main/app_config.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "main/window_icon.h"
#include "platform/exe_path.h"
#include "platform/platform_table.h"
#include "update/semver.h"

namespace talvora::app {
namespace {

// Compiles the pattern with UTF and Unicode properties only to prove it valid, then frees it; a
// failure reports pcre2's offset and message.
Result<void> check_regex(const char* pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    return make_error("invalid regular expression at offset " + std::to_string(offset) + ": " +
                      reinterpret_cast<const char*>(message));
  }
  pcre2_code_free(re);
  return {};
}

}  // namespace

Result<shell::AppConfig> build_app_configuration(const shell::AssetTable& assets) {
  if (auto version = update::parse_semantic_version(kVersion); !version)
    return version.error_passed();
  if (auto rule = check_regex(SHELL_OPEN_RULE); !rule) return rule.error_passed();

  shell::AppConfig config;
  config.package = {kProductName, kVersion, kAuthors, kDescription};
  config.identifier = platform::kBundleIdentifier;
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Talvora";
  main.width = 960;
  main.height = 600;
  config.windows.push_back(main);
  config.icon = {DEFAULT_WINDOW_ICON.data(), kIconSize, kIconSize};
  // Only the address is kept, so the asset table must outlive the returned configuration.
  config.assets = &assets;
  return config;
}

Result<update::Settings> build_update_settings(const UpdateSource& source) {
  update::Settings settings;
  auto endpoint = update::parse_update_address(source.endpoint, source.allow_loopback_http);
  if (!endpoint) return make_error("update endpoint " + endpoint.error());
  settings.endpoint = std::move(endpoint).value();
  auto key = update::decode_public_key(source.public_key);
  if (!key) return make_error("update public key: " + key.error());
  settings.key = *key;
  // Parsed again here so that the settings carry both the parsed version and its text.
  auto running = update::parse_semantic_version(kVersion);
  if (!running) return running.error_passed();
  settings.running = std::move(running).value();
  settings.running_text = kVersion;
  settings.platform = platform::kUpdatePlatform;
  // An executable path that cannot be found becomes the empty text, not an error.
  settings.program_path = platform::executable_path().value_or("");
  settings.allow_loopback_http = source.allow_loopback_http;
  settings.unnamed_staging = source.unnamed_staging;
  return settings;
}

}  // namespace talvora::app
