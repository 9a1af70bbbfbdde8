/*
 * Tests the command dispatcher as the shell calls it. dispatch wraps a reply callback that stores
 * the outcome in a shared Answer and counts how many times it ran. Synchronous commands are
 * checked straight after dispatch returns by reading that count, while stream_fetch answers later,
 * so wait blocks on the condition variable for up to ten seconds. The tests use the test::TempHome
 * fixture, and one of them checks afterwards that config_file() was never created. A last test
 * checks the app configuration built from an empty asset table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "config_test_home.h"
#include "main/app_config.h"
#include "main/dispatcher.h"
#include "main/user_config_commands.h"
#include "shell/assets.h"

namespace talvora::app {
namespace {

using shell::Json;

// Calls the dispatcher the way the shell does and waits (bounded) for the one answer.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  // Set by the reply callback; the predicate in wait tests it.
  std::optional<shell::Outcome> outcome;
  // How many times the reply ran. Tests expect exactly 1, which catches a command that answers
  // twice and, for synchronous commands, one that has not answered yet.
  int count = 0;
};

// The reply captures the shared_ptr, so the Answer outlives this call even when a command replies
// later from another thread. args defaults to an empty object.
std::shared_ptr<Answer> dispatch(const std::string& name, Json args = Json::object()) {
  auto answer = std::make_shared<Answer>();
  shell::Reply reply([answer](shell::Outcome outcome) {
    std::lock_guard lock(answer->mutex);
    answer->outcome = std::move(outcome);
    ++answer->count;
    answer->cv.notify_all();
  });
  // The first CommandCall field is nullptr. Tests of synchronous commands expect the reply to have
  // run by the time this returns.
  dispatch_command(shell::CommandCall{nullptr, name, std::move(args), std::move(reply)});
  return answer;
}

// The predicate form also sees a reply that arrived before the wait began. On timeout the EXPECT
// fails and a default Outcome is returned, so value() is never called on an empty optional.
shell::Outcome wait(const std::shared_ptr<Answer>& answer) {
  std::unique_lock lock(answer->mutex);
  EXPECT_TRUE(answer->cv.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return answer->outcome.has_value(); }));
  return answer->outcome.value_or(shell::Outcome{});
}

class Dispatcher : public test::TempHome {};

TEST_F(Dispatcher, NamesOutsideTheTableAreNotFoundExactlyAsSent) {
  // Each name differs from a real command by case, a trailing space or newline, or a suffix, or it
  // is empty or plugin-style. The error must repeat the name byte for byte.
  for (std::string name : {"Get_exe_dir", "get_exe_dir ", "get_exe_dirx", "", "EXIT_APP",
                           "stream_fetch\n", "plugin:window-state"}) {
    auto answer = dispatch(name);
    ASSERT_EQ(answer->count, 1) << name;  // answered before dispatch returns
    EXPECT_FALSE(answer->outcome->ok);
    EXPECT_EQ(answer->outcome->value, Json("command " + name + " not found"));
  }
}

TEST_F(Dispatcher, GetExeDirIgnoresItsArguments) {
  auto answer = dispatch("get_exe_dir", Json{{"x", 1}});
  ASSERT_EQ(answer->count, 1);
  EXPECT_TRUE(answer->outcome->ok);
  EXPECT_EQ(answer->outcome->value, Json(get_exe_dir()));
  // The executable's folder must equal the test binary folder fixed at build time.
  EXPECT_EQ(get_exe_dir(), std::string(TALVORA_TEST_BINARY_DIR));
}

TEST_F(Dispatcher, SaveUserConfigArgumentTexts) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string server = "invalid args `serverurl` for command `save_user_config`: ";
  const std::string token = "invalid args `loginToken` for command `save_user_config`: ";
  // The error text names the JSON kind and prints integers whole, up to the largest unsigned
  // 64-bit value. serverurl is checked before loginToken, and a null serverurl passes, so the last
  // case fails on loginToken.
  const Case cases[] = {
      {{{"serverurl", 5}}, server + "invalid type: integer `5`, expected a string"},
      {{{"serverurl", -3}}, server + "invalid type: integer `-3`, expected a string"},
      {{{"serverurl", 18446744073709551615ULL}},
       server + "invalid type: integer `18446744073709551615`, expected a string"},
      {{{"serverurl", 1.5}}, server + "invalid type: floating point `1.5`, expected a string"},
      {{{"serverurl", false}}, server + "invalid type: boolean `false`, expected a string"},
      {{{"serverurl", Json::array()}}, server + "invalid type: sequence, expected a string"},
      {{{"serverurl", Json::object()}}, server + "invalid type: map, expected a string"},
      // The first failing argument is reported; loginToken is not looked at.
      {{{"serverurl", 5}, {"loginToken", true}},
       server + "invalid type: integer `5`, expected a string"},
      {{{"serverurl", "https://x.example"}, {"loginToken", true}},
       token + "invalid type: boolean `true`, expected a string"},
      {{{"serverurl", nullptr}, {"loginToken", 7.25}},
       token + "invalid type: floating point `7.25`, expected a string"},
  };
  for (const Case& c : cases) {
    auto answer = dispatch("save_user_config", c.args);
    ASSERT_EQ(answer->count, 1) << c.args;
    EXPECT_FALSE(answer->outcome->ok) << c.args;
    EXPECT_EQ(answer->outcome->value, Json(c.error)) << c.args;
  }
  // None of them touched the configuration file.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Dispatcher, SaveUserConfigPassesNullAsAbsentAndTextAsGiven) {
  // A null serverurl is stored as absent and reads back as DEFAULT_SERVER_URL, while the token is
  // kept as given. The read uses ignored arguments and must return the same object.
  auto answer = dispatch("save_user_config", Json{{"serverurl", nullptr}, {"loginToken", "t-1"}});
  ASSERT_EQ(answer->count, 1);
  ASSERT_TRUE(answer->outcome->ok) << answer->outcome->value;
  EXPECT_EQ(answer->outcome->value,
            (Json{{"serverurl", std::string(DEFAULT_SERVER_URL)}, {"loginToken", "t-1"}}));
  auto read = dispatch("get_user_config", Json{{"ignored", 1}});
  ASSERT_TRUE(read->outcome->ok);
  EXPECT_EQ(read->outcome->value, answer->outcome->value);
}

TEST_F(Dispatcher, ConfigurationFailuresReachThePageUnchanged) {
  // A truncated JSON document. The test checks only the message prefix, using rfind at position 0
  // as a starts-with test.
  write_file(config_file(), "{\"serverurl\": ");
  auto answer = dispatch("get_user_config");
  ASSERT_EQ(answer->count, 1);
  EXPECT_FALSE(answer->outcome->ok);
  EXPECT_EQ(answer->outcome->value.get<std::string>().rfind("Invalid config JSON: ", 0), 0u)
      << answer->outcome->value;
}

TEST_F(Dispatcher, StreamFetchIsAnsweredLaterByItsTask) {
  // The missing url is reported through the reply after dispatch returns. The count checked
  // afterwards shows that only one reply was sent.
  auto answer = dispatch("stream_fetch", Json{{"method", "GET"}});
  shell::Outcome outcome = wait(answer);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, Json("invalid args `url` for command `stream_fetch`: command "
                                "stream_fetch missing required key url"));
  EXPECT_EQ(answer->count, 1);
}

TEST(AppConfiguration, MainWindowAndPackage) {
  // A table of zero size with no buckets, entries or hashes is enough for build_app_configuration.
  static const shell::AssetTable empty(0, {}, {}, {});
  auto config = build_app_configuration(empty);
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->windows.size(), 1u);
  const shell::WindowConfig& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Talvora");
  EXPECT_EQ(w.width, 960);
  EXPECT_EQ(w.height, 600);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focused && w.file_drop);
  EXPECT_EQ(config->package.version, "2.16.1");
  // The icon holds four bytes per pixel, so width times height must be 16384, for example 128 by
  // 128.
  EXPECT_EQ(config->icon.width * config->icon.height * 4, 65536);
}

}  // namespace
}  // namespace talvora::app
