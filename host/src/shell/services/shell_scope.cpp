/*
 * Compiles the open rule with PCRE2 and checks addresses and program names against the shell
 * group's limits. The rule is compiled once, on first use, and shared; each match gets its own
 * match data. A rule that fails to compile turns into the refusal of every address.
 */
#include "shell/services/shell_scope.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/platform_table.h"
#include "shell/services/quoted.h"

namespace talvora::shell::services {

// Owns one compiled pattern, freed once, when the last OpenRule sharing it goes.
struct OpenRule::Code {
  explicit Code(pcre2_code* compiled) : code(compiled) {}
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() { pcre2_code_free(code); }
  pcre2_code* code;
};

// PCRE2_ANCHORED makes the rule match from the first character even without its own "^"; on
// failure the error names the offset in the pattern where compiling stopped.
Result<OpenRule> OpenRule::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return make_error("open rule does not compile at " + std::to_string(offset) + ": " +
                      reinterpret_cast<const char*>(message));
  }
  return OpenRule(std::make_shared<const Code>(code));
}

bool OpenRule::matches(std::string_view text) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
  if (!data) return false;
  // A negative result is no match or, for text that is not UTF-8, an error: refused alike.
  return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                     data.get(), nullptr) > 0;
}

// A function-local static: compiled once, on the first call, and every later call from any thread
// sees the same result.
const Result<OpenRule>& shell_open_rule() {
  static const Result<OpenRule> rule = OpenRule::compile(kShellOpenRule);
  return rule;
}

Result<void> check_open(std::string_view address) {
  const auto& rule = shell_open_rule();
  if (!rule) return make_error(rule.error());
  // The handler takes the address as a C string, so it would open less than what was checked.
  if (address.find('\0') == std::string_view::npos && rule->matches(address)) return {};
  return make_error("address " + quoted(address) + " is not allowed by the open rule");
}

Result<std::string> program_for(std::string_view name) {
  // An exact comparison: "CMD" or "cmd " is refused.
  if (name == kShellCommandName) return std::string(platform::kShellCommandProgram);
  return make_error("program " + quoted(name) + " is not allowed by the shell scope");
}

}  // namespace talvora::shell::services
