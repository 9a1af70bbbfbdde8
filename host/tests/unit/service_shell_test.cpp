// The shell group's spawn through the page channel, as raw messages: an environment, an argument or
// a folder that cannot be handed to the program as asked is refused before anything starts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "shell/channel.h"
#include "shell/main_queue.h"
#include "shell/services/shell_service.h"

namespace talvora::shell::services {
namespace {

// The secret the channel is built with and that every message below must carry for the call to get
// past the channel.
constexpr char kSecret[] = "s3cret";

// A Responder that writes each answer into a string the caller owns; it holds only a reference, so
// that string must outlive it, and a later answer replaces an earlier one.
class Collect final : public Responder {
 public:
  explicit Collect(std::string& into) : into_(into) {}
  void answer(std::string text) override { into_ = std::move(text); }

 private:
  std::string& into_;
};

TEST(ShellSpawn, EnvironmentsArgumentsAndFoldersThatNoProcessCanTakeAreInvalidArguments) {
  auto queue = std::make_shared<MainQueue>();
  std::ostringstream log;
  ChannelSettings settings;
  settings.secret = kSecret;
  PageChannel channel(std::move(settings), queue, log);
  const uint64_t main = channel.add_window("main");
  add_shell_services(channel);
  // The answer as the page script reads it: "1" and the value, or "0" and the rejection.
  const auto spawn = [&](const Json& given) {
    std::string answer;
    // These defaults make a spawn that starts; update() overwrites only the keys a case gives, so
    // each case changes just env, args or cwd.
    Json args{{"program", "cmd"}, {"args", {"-c", "exit 0"}}, {"event", "e"}};
    args.update(given);
    channel.receive(main, "talvora://localhost/",
                    Json{{"secret", kSecret},
                         {"doc", "doc-1"},
                         {"kind", "shell"},
                         {"cmd", "shell.spawn"},
                         {"args", args}}
                        .dump(),
                    std::make_unique<Collect>(answer));
    return answer;
  };
  // Shared by the four cases whose environment name is refused: empty, "=", containing "=", or
  // containing NUL.
  const std::string key_cause = "expected a name that is not empty, without \"=\" or NUL";
  // A one-character string holding NUL; adding it to other std::strings keeps the NUL, where a
  // literal would end the text at that byte.
  const std::string nul(1, '\0');
  const struct {
    Json args;
    std::string cause;  // empty: the command starts
  } cases[] = {
      {{{"env", {{"GOOD_NAME", "a=b c"}}}}, ""},
      {{{"env", {{"EMPTY_VALUE", ""}}}}, ""},
      {{{"env", {{"A=B", "x"}}}},
       "`env` for command `shell.spawn`: invalid value: string \"A=B\", " + key_cause},
      {{{"env", {{"=", "x"}}}},
       "`env` for command `shell.spawn`: invalid value: string \"=\", " + key_cause},
      {{{"env", {{"", "x"}}}},
       "`env` for command `shell.spawn`: invalid value: string \"\", " + key_cause},
      {{{"env", {{"A" + nul + "B", "x"}}}},
       "`env` for command `shell.spawn`: invalid value: string \"A\\0B\", " + key_cause},
      {{{"env", {{"GOOD", "x"}, {"V", "a" + nul + "b"}}}},
       "`env` for command `shell.spawn`: invalid value: string \"a\\0b\", expected a value without "
       "NUL"},
      {{{"args", {"-c", "exit 0" + nul + "; rm x"}}},
       "`args` for command `shell.spawn`: invalid value: string \"exit 0\\0; rm x\", expected a "
       "string "
       "without NUL"},
      {{{"cwd", "/tmp" + nul + "/x"}},
       "`cwd` for command `shell.spawn`: invalid value: string \"/tmp\\0/x\", expected a path "
       "without NUL"},
  };
  for (const auto& c : cases) {
    const std::string answer = spawn(c.args);
    if (c.cause.empty()) {
      // A started command answers "1" and an object that begins with the pid; only those first 8
      // characters are compared, because the pid differs on every run.
      EXPECT_EQ(answer.substr(0, 8), "1{\"pid\":") << c.args.dump();
    } else {
      // A refusal is "0" followed by the JSON-quoted text "invalid args " plus the case's cause,
      // so embedded NULs show as the escaped \0 seen in the causes.
      EXPECT_EQ(answer, "0" + Json("invalid args " + c.cause).dump()) << c.args.dump();
    }
  }
}

}  // namespace
}  // namespace talvora::shell::services
