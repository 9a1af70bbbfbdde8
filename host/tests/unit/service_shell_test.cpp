// The shell group's spawn through the page channel, as raw messages: an environment that cannot be
// handed to the program as asked is refused before anything starts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "shell/channel.h"
#include "shell/main_queue.h"
#include "shell/services/shell_service.h"

namespace talvora::shell::services {
namespace {

constexpr char kSecret[] = "s3cret";

class Collect final : public Responder {
 public:
  explicit Collect(std::string& into) : into_(into) {}
  void answer(std::string text) override { into_ = std::move(text); }

 private:
  std::string& into_;
};

TEST(ShellSpawn, EnvironmentKeysAndValuesThatAreNoVariableAreInvalidArguments) {
  auto queue = std::make_shared<MainQueue>();
  std::ostringstream log;
  ChannelSettings settings;
  settings.secret = kSecret;
  PageChannel channel(std::move(settings), queue, log);
  const uint64_t main = channel.add_window("main");
  add_shell_services(channel);
  // The answer as the page script reads it: "1" and the value, or "0" and the rejection.
  const auto spawn = [&](const Json& env) {
    std::string answer;
    const Json args{{"program", "cmd"}, {"args", {"-c", "exit 0"}}, {"event", "e"}, {"env", env}};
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
  const std::string key_cause = "expected a name that is not empty, without \"=\" or NUL";
  const std::string nul(1, '\0');
  const struct {
    Json env;
    std::string cause;  // empty: the command starts
  } cases[] = {
      {{{"GOOD_NAME", "a=b c"}}, ""},
      {{{"EMPTY_VALUE", ""}}, ""},
      {{{"A=B", "x"}}, "invalid value: string \"A=B\", " + key_cause},
      {{{"=", "x"}}, "invalid value: string \"=\", " + key_cause},
      {{{"", "x"}}, "invalid value: string \"\", " + key_cause},
      {{{"A" + nul + "B", "x"}}, "invalid value: string \"A\\0B\", " + key_cause},
      {{{"GOOD", "x"}, {"V", "a" + nul + "b"}},
       "invalid value: string \"a\\0b\", expected a value without NUL"},
  };
  for (const auto& c : cases) {
    const std::string answer = spawn(c.env);
    if (c.cause.empty()) {
      EXPECT_EQ(answer.substr(0, 8), "1{\"pid\":") << c.env.dump();
    } else {
      EXPECT_EQ(answer,
                "0" + Json("invalid args `env` for command `shell.spawn`: " + c.cause).dump())
          << c.env.dump();
    }
  }
}

}  // namespace
}  // namespace talvora::shell::services
