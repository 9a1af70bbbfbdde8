// The calls the host refuses outright, the shell group's open rule and program, and the HTTP
// scope: each decided in the host with the text the page sees.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/services/call_rules.h"
#include "shell/services/http_scope.h"
#include "shell/services/shell_scope.h"

namespace talvora::shell::services {
namespace {

// Each refused call gets the text "group > operation is not allowed".
TEST(RefusedCalls, EachWindowAndAppOperationIsNamedAsNotAllowed) {
  const std::pair<const char*, const char*> refused[] = {
      {"window.requestUserAttention", "window > requestUserAttention is not allowed"},
      {"window.setResizable", "window > setResizable is not allowed"},
      {"window.setTitle", "window > setTitle is not allowed"},
      {"window.maximize", "window > maximize is not allowed"},
      {"window.unmaximize", "window > unmaximize is not allowed"},
      {"window.toggleMaximize", "window > toggleMaximize is not allowed"},
      {"window.minimize", "window > minimize is not allowed"},
      {"window.unminimize", "window > unminimize is not allowed"},
      {"window.hide", "window > hide is not allowed"},
      {"window.setDecorations", "window > setDecorations is not allowed"},
      {"window.setAlwaysOnTop", "window > setAlwaysOnTop is not allowed"},
      {"window.setContentProtected", "window > setContentProtected is not allowed"},
      {"window.setSize", "window > setSize is not allowed"},
      {"window.setMinSize", "window > setMinSize is not allowed"},
      {"window.setMaxSize", "window > setMaxSize is not allowed"},
      {"window.setPosition", "window > setPosition is not allowed"},
      {"window.setFullscreen", "window > setFullscreen is not allowed"},
      {"window.setIcon", "window > setIcon is not allowed"},
      {"window.setSkipTaskbar", "window > setSkipTaskbar is not allowed"},
      {"window.setCursorGrab", "window > setCursorGrab is not allowed"},
      {"window.setCursorVisible", "window > setCursorVisible is not allowed"},
      {"window.setCursorIcon", "window > setCursorIcon is not allowed"},
      {"window.setCursorPosition", "window > setCursorPosition is not allowed"},
      {"window.setIgnoreCursorEvents", "window > setIgnoreCursorEvents is not allowed"},
      {"window.startDragging", "window > startDragging is not allowed"},
      {"app.hide", "app > hide is not allowed"},
      {"app.show", "app > show is not allowed"},
  };
  std::set<std::string> window_names;
  for (const auto& [call, text] : refused) {
    const auto got = refusal(call);
    ASSERT_TRUE(got.has_value()) << call;
    EXPECT_EQ(*got, text);
    // call + 7 skips the seven characters of "window." and leaves the operation name.
    if (std::string_view(call).starts_with("window.")) window_names.insert(call + 7);
  }
  // The table above is the whole list, no name twice.
  EXPECT_EQ(window_names.size(), kRefusedWindowOperations.size());
  // Together with the size check, this makes the table and kRefusedWindowOperations the same set.
  for (std::string_view name : kRefusedWindowOperations)
    EXPECT_TRUE(window_names.count(std::string(name))) << name;
}

TEST(RefusedCalls, AbsentGroupsAreModulesNotEnabled) {
  const std::pair<const char*, const char*> absent[] = {
      {"process.exit", "module process is not enabled"},
      {"process.relaunch", "module process is not enabled"},
      {"os.platform", "module os is not enabled"},
      {"path.resolve", "module path is not enabled"},
      {"cli.getMatches", "module cli is not enabled"},
      {"globalShortcut.register", "module globalShortcut is not enabled"},
      {"os", "module os is not enabled"},
  };
  // value_or("(none)") turns a missing refusal into a readable mismatch. A bare group name such as
  // "os" counts as an absent module too.
  for (const auto& [call, text] : absent) EXPECT_EQ(refusal(call).value_or("(none)"), text) << call;
}

TEST(RefusedCalls, OfferedCallsAndNearMissesAreLeftToTheTable) {
  // Queries and operations the host offers get no refusal, so they pass on to the handler table.
  for (std::string_view query : kWindowQueries)
    EXPECT_FALSE(refusal("window." + std::string(query))) << query;
  for (std::string_view operation : kWindowOperations)
    EXPECT_FALSE(refusal("window." + std::string(operation))) << operation;
  // Names that only resemble a refused one, or a refused name in another group.
  for (const char* call :
       {"window.SetTitle", "window.setTitle ", "window", "fs.hide", "app.getName", "event.emit",
        "shell.open", "windows.setTitle", "processes.exit", "app.hide.x"})
    EXPECT_FALSE(refusal(call)) << call;
}

// Needs shell_open_rule() to compile before any address is checked.
TEST(OpenRule, AcceptsOnlyTheFourSchemesFollowedByAWordCharacterAndMore) {
  ASSERT_TRUE(shell_open_rule().ok()) << shell_open_rule().error();
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com", true},
      {"http://localhost:8080/x", true},
      {"mailto:someone@example.com", true},
      {"tel:0123456", true},
      {"https://ab", true},
      {"https://_x", true},
      {"https://\xC3\xA9t\xC3\xA9.example", true},  // é: a Unicode letter
      {"mailto:\xE5\x90\x8D\xE5\x89\x8D", true},    // two CJK letters
      {"https://\xD9\xA3x", true},                  // an Arabic-Indic digit
      {"https://a", false},                         // one character, nothing after it
      {"mailto:x", false},
      {"tel:5", false},
      {"https://", false},
      {"https:// x", false},
      {"https://-x", false},
      {"https://.x", false},
      {"tel:+4930123", false},  // "+" is no word character
      {"HTTPS://example.com", false},
      {"Https://example.com", false},
      {"MAILTO:a@b", false},
      {"TEL:0123", false},
      {"file:///etc/passwd", false},
      {"file://host/x", false},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {" https://example.com", false},  // matched from the first character only
      {"xhttps://example.com", false},
      {"/usr/bin/xterm", false},
      {"", false},
      {"https://\xC3\xA9\xFF", false},  // not UTF-8
  };
  for (const auto& [address, allowed] : cases)
    EXPECT_EQ(check_open(address).ok(), allowed) << address;
  // The handler gets a C string: it would open "https://ab", which is not what was checked.
  const std::string with_nul("https://ab\0cd", 13);
  // The NUL case is refused even though the characters before the NUL would match the rule.
  auto nul = check_open(with_nul);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), R"(address "https://ab\u0000cd" is not allowed by the open rule)");
  EXPECT_EQ(check_open("file:///etc/passwd").error(),
            R"(address "file:///etc/passwd" is not allowed by the open rule)");
}

TEST(OpenRule, APatternThatDoesNotCompileIsAnError) {
  auto rule = OpenRule::compile("^(unclosed");
  ASSERT_FALSE(rule.ok());
  // Only the fixed part of the message is checked, since the rest comes from the pattern compiler.
  EXPECT_NE(rule.error().find("open rule does not compile"), std::string::npos) << rule.error();
}

TEST(ProgramScope, OnlyTheNameCmdStartsTheCommandInterpreter) {
  // Only the exact name "cmd" maps to a program, and that program is /bin/sh.
  auto cmd = program_for("cmd");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, "/bin/sh");
  // Any other name, including the program path itself, "sh", case variants and a trailing NUL, is
  // refused with the name quoted as it was given.
  const std::pair<std::string, const char*> refused[] = {
      {"CMD", R"(program "CMD" is not allowed by the shell scope)"},
      {"Cmd", R"(program "Cmd" is not allowed by the shell scope)"},
      {"cmd ", R"(program "cmd " is not allowed by the shell scope)"},
      {" cmd", R"(program " cmd" is not allowed by the shell scope)"},
      {"", R"(program "" is not allowed by the shell scope)"},
      {"/bin/sh", R"(program "/bin/sh" is not allowed by the shell scope)"},
      {"sh", R"(program "sh" is not allowed by the shell scope)"},
      {"./cmd", R"(program "./cmd" is not allowed by the shell scope)"},
      {"/usr/bin/cmd", R"(program "/usr/bin/cmd" is not allowed by the shell scope)"},
      {"cmd.exe", R"(program "cmd.exe" is not allowed by the shell scope)"},
      {std::string("cmd\0", 4), R"(program "cmd\u0000" is not allowed by the shell scope)"},
  };
  for (const auto& [name, text] : refused) {
    auto got = program_for(name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), text);
  }
}

TEST(ScopePattern, StarTakesAnyRunIncludingSlashes) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://*/", "https://host/", true},
      {"https://*/", "https://host/a/b/", true},
      {"https://*/", "https://host/a/b", false},
      {"https://*/", "https:///", true},
      {"https://*/", "https://", false},
      {"https://*/", "http://host/", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyycd", false},
      {"a*b*c", "acb", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& [pattern, text, matches] : cases)
    EXPECT_EQ(scope_pattern_matches(pattern, text), matches) << pattern << " ~ " << text;
}

TEST(HttpScope, TheWholeSerialisedAddressMustEndInASlash) {
  // The check runs on the serialised href after parsing. Parsing lowercases the scheme and host,
  // resolves "..", adds the empty path's "/" and converts a non-ASCII host. A query or fragment
  // ending in "/" passes because only the end of the whole href counts.
  const std::pair<const char*, const char*> allowed[] = {
      {"https://host/v1/", "https://host/v1/"},
      {"https://host", "https://host/"},  // the parser adds the empty path's "/"
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"HTTPS://HOST/a/b/", "https://host/a/b/"},
      {"https://user:pw@host/", "https://user:pw@host/"},
      {"https://host/a/../b/", "https://host/b/"},
      {"https://host/x#/", "https://host/x#/"},
      {"https://host/?q=/", "https://host/?q=/"},
      {"http://localhost:443/", "http://localhost:443/"},
      {"https://h\xC3\xA9.example/", "https://xn--h-bga.example/"},
  };
  for (const auto& [address, href] : allowed) {
    auto url = check_http_address(address);
    ASSERT_TRUE(url.ok()) << address << ": " << url.error();
    EXPECT_EQ(url->href, href);
  }
  // Schemes other than http and https are refused even when the address ends in "/". When parsing
  // fails, the parser's reason follows a colon.
  const std::pair<const char*, const char*> refused[] = {
      {"https://host/v1", R"(url "https://host/v1" is not allowed by the HTTP scope)"},
      {"https://host/?q=1", R"(url "https://host/?q=1" is not allowed by the HTTP scope)"},
      {"https://host/#top", R"(url "https://host/#top" is not allowed by the HTTP scope)"},
      {"ftp://host/", R"(url "ftp://host/" is not allowed by the HTTP scope)"},
      {"ws://host/", R"(url "ws://host/" is not allowed by the HTTP scope)"},
      {"file:///etc/", R"(url "file:///etc/" is not allowed by the HTTP scope)"},
      {"data:text/plain,x/", R"(url "data:text/plain,x/" is not allowed by the HTTP scope)"},
      {"httpx://host/", R"(url "httpx://host/" is not allowed by the HTTP scope)"},
      {"/relative/",
       R"(url "/relative/" is not allowed by the HTTP scope: relative URL without a base)"},
      {"", R"(url "" is not allowed by the HTTP scope: relative URL without a base)"},
      {"https:///", R"(url "https:///" is not allowed by the HTTP scope: empty host)"},
      {"http://host:99999/",
       R"(url "http://host:99999/" is not allowed by the HTTP scope: invalid port number)"},
      {"https://[::1/",
       R"(url "https://[::1/" is not allowed by the HTTP scope: invalid IPv6 address)"},
  };
  for (const auto& [address, text] : refused) {
    auto url = check_http_address(address);
    ASSERT_FALSE(url.ok()) << address;
    EXPECT_EQ(url.error(), text);
  }
}

}  // namespace
}  // namespace talvora::shell::services
