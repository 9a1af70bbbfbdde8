// The shell group's limits: which addresses the open service hands to the system's handler, and
// which program the run service starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::shell::services {

// Matched from the first character, case-sensitive; \w is any Unicode letter, digit or "_".
inline constexpr char kShellOpenRule[] = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// A regular expression compiled with PCRE2 (UTF, Unicode properties, anchored). Matching is
// thread-safe: each match has its own match data.
class OpenRule {
 public:
  static Result<OpenRule> compile(std::string_view pattern);
  // Text that is not UTF-8 never matches.
  bool matches(std::string_view text) const;

 private:
  struct Code;
  explicit OpenRule(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

// kShellOpenRule, compiled on first use. Start-up checks it, since a rule that does not compile
// ends the start.
const Result<OpenRule>& shell_open_rule();

// Whether the open service may hand `address` to the system's handler. The refusal reads
// `address "file:///etc" is not allowed by the open rule`.
Result<void> check_open(std::string_view address);

// The shell-command scope's one entry: "cmd", with any arguments.
inline constexpr char kShellCommandName[] = "cmd";

// The program that the run service starts for `name`: the system's command interpreter for
// "cmd", exactly that name. The refusal reads `program "CMD" is not allowed by the shell scope`.
Result<std::string> program_for(std::string_view name);

}  // namespace talvora::shell::services
