#include "main/app_config.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>

#include "main/window_icon.h"
#include "platform/platform_table.h"

namespace talvora::app {
namespace {

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers; pre-release numbers may not have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!identifier_char(c)) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<uint64_t> version_number(std::string_view part, std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part[0] == '0'))
    return make_error("invalid semantic version \"" + std::string(text) + "\"");
  return value;
}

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

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false))
      return make_error("invalid semantic version \"" + std::string(text) + "\"");
    core = core.substr(0, plus);
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true))
      return make_error("invalid semantic version \"" + std::string(text) + "\"");
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return make_error("invalid semantic version \"" + std::string(text) + "\"");
  auto major = version_number(core.substr(0, d1), text);
  if (!major) return major.error_passed();
  auto minor = version_number(core.substr(d1 + 1, d2 - d1 - 1), text);
  if (!minor) return minor.error_passed();
  auto patch = version_number(core.substr(d2 + 1), text);
  if (!patch) return patch.error_passed();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Result<shell::AppConfig> build_app_configuration(const shell::AssetTable& assets) {
  if (auto version = parse_semantic_version(kVersion); !version) return version.error_passed();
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
  config.assets = &assets;
  return config;
}

}  // namespace talvora::app
