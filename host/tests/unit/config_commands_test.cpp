// get_user_config and save_user_config over a real file in a temporary home.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <functional>

#include "config_test_home.h"
#include "in_child.h"
#include "main/user_config_commands.h"
#include "main/user_config_file.h"

namespace talvora::app {
namespace {

using nlohmann::json;
using test::TempHome;

// The built-in server address, taken from the DEFAULT_SERVER_URL macro; answers fall back to it.
const std::string kDefault(DEFAULT_SERVER_URL);
// A marker telling put() to leave the file missing.
const std::string kAbsent = "<no file>";

class ConfigCommands : public TempHome {
 protected:
  // Requires user_config_path() to succeed before writing, and with kAbsent nothing is written.
  void put(const std::string& text) {
    ASSERT_TRUE(user_config_path().ok());
    if (text != kAbsent) write_file(config_file(), text);
  }
  // The file as the commands see it: the token plain.
  json stored() {
    // Uses the commands' own reader, so the token comes back plain and the whole object can be
    // compared.
    auto object = read_config_object(config_file());
    EXPECT_TRUE(object.ok()) << object.error();
    // An empty json on failure makes the caller's comparison fail as well.
    return object.ok() ? *object : json();
  }
};

TEST_F(ConfigCommands, DefaultAddressIsAnHttpsAddress) {
  EXPECT_TRUE(kDefault.starts_with("https://")) << kDefault;
}

TEST_F(ConfigCommands, GetCreatesAMissingFileWithExactlyTheTwoMembersAndThenOnlyReads) {
  auto first = get_user_config();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->serverurl, kDefault);
  EXPECT_EQ(first->loginToken, "");
  // The created file holds both members, indented by two, in sorted key order, with no trailing
  // newline.
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"loginToken\": \"\",\n  \"serverurl\": \"" + kDefault + "\"\n}");

  // Rewriting the file by replacement would change its inode, so an unchanged inode shows the
  // second get only read.
  const ino_t written = inode_of(config_file());
  auto second = get_user_config();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->serverurl, kDefault);
  EXPECT_EQ(second->loginToken, "");
  EXPECT_EQ(inode_of(config_file()), written) << "an existing file is never written by get";
}

TEST_F(ConfigCommands, GetAnswersFromAnExistingFileWithoutChangingIt) {
  struct Case {
    std::string file;
    std::string serverurl;
    std::string token;
  };
  // A missing, empty or non-string address answers the default, and whitespace is kept as written.
  // A non-string token answers "", and a file that is not an object answers both defaults.
  const Case cases[] = {
      {"{}", kDefault, ""},
      {"{\"serverurl\":\"\"}", kDefault, ""},
      {"{\"serverurl\":5,\"loginToken\":\"t\"}", kDefault, "t"},
      {"{\"serverurl\":\"   \"}", "   ", ""},
      {"{\"serverurl\":\"https://x.test\",\"loginToken\":7}", "https://x.test", ""},
      {"{\"serverurl\":null,\"loginToken\":[\"t\"]}", kDefault, ""},
      {"[1,2]", kDefault, ""},
      {"\"https://y.test\"", kDefault, ""},
  };
  for (const Case& c : cases) {
    put(c.file);
    const ino_t before = inode_of(config_file());
    auto answer = get_user_config();
    ASSERT_TRUE(answer.ok()) << c.file << " -> " << answer.error();
    EXPECT_EQ(answer->serverurl, c.serverurl) << c.file;
    EXPECT_EQ(answer->loginToken, c.token) << c.file;
    // The file keeps both its text and its inode.
    EXPECT_EQ(read_file(config_file()), c.file);
    EXPECT_EQ(inode_of(config_file()), before) << c.file;
  }
}

TEST_F(ConfigCommands, SaveMergesGivenValuesAndKeepsEverythingElse) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string file;
    Opt serverurl, token;
    std::string answer_url, answer_token;
    json after;  // the whole object afterwards, token plain
  };
  // nullopt leaves a member as it was, and an empty address resets to the default. Whitespace and
  // an empty token are stored as given, and a token that is not text and not given is kept.
  // Unknown members survive, a non-object file becomes an object, and of a duplicated key the last
  // wins.
  const Case cases[] = {
      {kAbsent, std::nullopt, std::nullopt, kDefault, "", json{{"serverurl", kDefault}}},
      {"{\"serverurl\":\"https://s.test\",\"other\":[1,{\"x\":null}],\"n\":2.5}", std::nullopt,
       "tok-1", "https://s.test", "tok-1",
       json{{"serverurl", "https://s.test"},
            {"other", {1, {{"x", nullptr}}}},
            {"n", 2.5},
            {"loginToken", "tok-1"}}},
      {"{\"serverurl\":\"https://s.test\",\"loginToken\":\"old\"}", "", std::nullopt, kDefault,
       "old", json{{"serverurl", kDefault}, {"loginToken", "old"}}},
      {"{\"serverurl\":\"https://s.test\",\"loginToken\":\"old\"}", "  ", "", "  ", "",
       json{{"serverurl", "  "}, {"loginToken", ""}}},
      {"{\"loginToken\":7}", std::nullopt, std::nullopt, kDefault, "",
       json{{"serverurl", kDefault}, {"loginToken", 7}}},
      {"{\"serverurl\":false,\"keep\":\"me\"}", std::nullopt, std::nullopt, kDefault, "",
       json{{"serverurl", kDefault}, {"keep", "me"}}},
      {"[\"not\",\"an\",\"object\"]", "https://a.test", "t", "https://a.test", "t",
       json{{"serverurl", "https://a.test"}, {"loginToken", "t"}}},
      {"{\"serverurl\":\"a\",\"serverurl\":\"b\"}", std::nullopt, std::nullopt, "b", "",
       json{{"serverurl", "b"}}},
  };
  for (const Case& c : cases) {
    // Each case starts from exactly what put() writes, or from no file.
    std::error_code ignored;
    std::filesystem::remove(config_file(), ignored);
    put(c.file);
    const ino_t before = inode_of(config_file());
    auto answer = save_user_config(c.serverurl, c.token);
    ASSERT_TRUE(answer.ok()) << c.file << " -> " << answer.error();
    EXPECT_EQ(answer->serverurl, c.answer_url) << c.file;
    EXPECT_EQ(answer->loginToken, c.answer_token) << c.file;
    EXPECT_EQ(stored(), c.after) << c.file;
    // A new inode after every save, even when nothing was given.
    EXPECT_NE(inode_of(config_file()), before) << "a save always writes: " << c.file;
  }
}

TEST_F(ConfigCommands, SaveOnAMissingFileWritesOnlyTheAddress) {
  // With no file and nothing given, only serverurl is written, and no empty loginToken is added.
  ASSERT_TRUE(save_user_config(std::nullopt, std::nullopt).ok());
  EXPECT_EQ(read_file(config_file()), "{\n  \"serverurl\": \"" + kDefault + "\"\n}");
}

TEST_F(ConfigCommands, FailuresReachTheCallerAndLeaveTheFileAsItWas) {
  // The trailing comma makes the text invalid JSON.
  const std::string invalid = "{\"serverurl\": \"https://s.test\",}";
  put(invalid);
  // The parser's message, with its position, is passed on behind a fixed prefix, and get and save
  // answer alike.
  const std::string expected =
      "Invalid config JSON: parse error at line 1, column 32: syntax error while parsing object "
      "key - unexpected '}'; expected string literal";
  auto got = get_user_config();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), expected);
  auto saved = save_user_config("https://n.test", "tok");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), expected);
  // The failed save left the invalid text in place.
  EXPECT_EQ(read_file(config_file()), invalid);

  std::filesystem::remove(config_file());
  std::filesystem::remove(config_folder());
  // A file in place of the folder makes creating the folder fail with EEXIST.
  write_file(config_folder(), "a file where the folder belongs");
  for (auto result : {get_user_config(), save_user_config(std::nullopt, "tok")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to create config dir: File exists (os error 17)");
  }
  // The file standing in for the folder is left untouched.
  EXPECT_EQ(read_file(config_folder()), "a file where the folder belongs");

  // With these three variables gone there is no folder to use, and the save fails with the message
  // shown.
  unset("APPDATA");
  unset("XDG_CONFIG_HOME");
  unset("HOME");
  auto no_folder = save_user_config(std::nullopt, std::nullopt);
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "APPDATA env var not found");
}

TEST_F(ConfigCommands, AFailedWriteGivesItsMessage) {
  ASSERT_TRUE(user_config_path().ok());
  // A folder now stands where the file belongs.
  std::filesystem::create_directory(config_file());
  // A folder passes the existence test, so get reads it and fails there.
  EXPECT_EQ(get_user_config().error(), "Failed to read config: Is a directory (os error 21)");

  // Missing file, and the system refuses to let files grow: the creating write fails and leaves
  // nothing behind.
  std::filesystem::remove(config_file());
  // The current file-size limit is saved so it can be restored.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit tiny = saved;
  // An 8-byte limit on file size makes the creating write fail.
  tiny.rlim_cur = 8;
  // Ignoring SIGXFSZ makes the oversized write return an error instead of ending the process with
  // the signal.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto got = get_user_config();
  // Limit and handler are restored right after the call, before any assertion could return from
  // the test.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Failed to write config: File too large (os error 27)");
  // No partial or temporary file is left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(config_folder()));
}

// A named pipe with no writer used to hold the open for ever, and a device would be read as the
// file's content. Each call runs in a child, so a call that blocks fails here instead of hanging.
TEST_F(ConfigCommands, AnythingButARegularFileIsRefusedWithoutWaiting) {
  // Renders a result into one string so it can be returned from the child.
  auto answer = [](const Result<UserConfig>& result) {
    return result ? "token " + json(result->loginToken).dump() : "error " + result.error();
  };
  // Replaces the path with a named pipe that only its owner may read and write.
  auto fifo = [](const std::string& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<Result<UserConfig>()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"pipe for the file, get", [&] { fifo(config_file()); }, [] { return get_user_config(); },
       "error Failed to read config: Not a regular file (named pipe)"},
      {"pipe for the file, save", [&] { fifo(config_file()); },
       [] { return save_user_config("https://s.test", "t"); },
       "error Failed to read config: Not a regular file (named pipe)"},
      {"device for the file",
       [&] {
         std::filesystem::remove(config_file());
         // A symbolic link to /dev/null; the check follows it and finds a character device.
         ASSERT_EQ(symlink("/dev/null", config_file().c_str()), 0);
       },
       [] { return get_user_config(); },
       "error Failed to read config: Not a regular file (character device)"},
      // The sealed token cannot be opened, so it reads as none.
      {"pipe for the key, get", [&] { fifo(key_file()); }, [] { return get_user_config(); },
       "token \"\""},
      {"pipe for the key, save", [&] { fifo(key_file()); },
       [] { return save_user_config(std::nullopt, "t2"); },
       "error Failed to serialize config: cannot read the token key file " + key_file() +
           ": Not a regular file (named pipe)"},
      {"folder for the key, save",
       [&] {
         std::filesystem::remove(key_file());
         std::filesystem::create_directory(key_file());
       },
       [] { return save_user_config(std::nullopt, "t2"); },
       "error Failed to serialize config: cannot read the token key file " + key_file() +
           ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty folders under the temporary root, and a fresh save creates both
    // the file and the key.
    std::filesystem::remove_all(root_ + "/appdata");
    std::filesystem::remove_all(root_ + "/data");
    ASSERT_TRUE(save_user_config("https://s.test", "t").ok());
    c.arrange();
    // Inodes taken before the call show afterwards that the call moved nothing.
    const ino_t file = inode_of(config_file());
    const ino_t key = inode_of(key_file());

    // in_child gives no value if the child's call does not come back.
    auto got = talvora::test::in_child([&] { return answer(c.call()); });
    ASSERT_TRUE(got.has_value()) << "the call did not return";
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(inode_of(config_file()), file) << "the file stays in place";
    EXPECT_EQ(inode_of(key_file()), key) << "the key stays in place";
  }
}

TEST_F(ConfigCommands, AnswerHasExactlyTheTwoMembers) {
  // Member names come in sorted order, and the quote in the token is escaped.
  EXPECT_EQ(user_config_to_json(UserConfig{"https://s.test", "t\"k"}).dump(),
            R"({"loginToken":"t\"k","serverurl":"https://s.test"})");
}

}  // namespace
}  // namespace talvora::app
