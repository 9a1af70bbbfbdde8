// The login token at rest: sealed in the file under a per-user key, plain to every caller.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "config_test_home.h"
#include "main/user_config_commands.h"
#include "main/user_config_file.h"
#include "platform/data_protection.h"

namespace talvora::app {
namespace {

using nlohmann::json;
using test::TempHome;

// raw_file parses the bytes on disk directly instead of going through read_config_object, so tests
// see the stored, sealed token rather than the opened one.
class TokenAtRest : public TempHome {
 protected:
  json raw_file() { return json::parse(read_file(config_file())); }
  // at() throws if the file has no loginToken member, and get<std::string> throws if that member
  // is not a string.
  std::string stored_token() { return raw_file().at("loginToken").get<std::string>(); }
};

// save_user_config returns the plain token while the file holds the form starting with
// kProtectedPrefix. Both get_user_config and read_config_object open it again.
TEST_F(TokenAtRest, TheFileNeverHoldsThePlainToken) {
  const std::string token = "tok-0123456789-secret";
  auto saved = save_user_config("https://s.test", token);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->loginToken, token);

  const std::string bytes = read_file(config_file());
  // Searching for a fragment of the token, not the whole of it, also catches a partial leak.
  EXPECT_EQ(bytes.find("0123456789"), std::string::npos) << bytes;
  const std::string sealed = stored_token();
  EXPECT_TRUE(sealed.starts_with(platform::kProtectedPrefix)) << sealed;

  auto got = get_user_config();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->loginToken, token);
  EXPECT_EQ(read_config_object(config_file())->at("loginToken"), token);

  // A fresh nonce each time: equal tokens do not give equal files.
  ASSERT_TRUE(save_user_config(std::nullopt, std::nullopt).ok());
  // Saving with both arguments nullopt keeps the stored values but seals the token anew. The text
  // therefore differs while it still opens to the same token.
  EXPECT_NE(stored_token(), sealed);
  EXPECT_EQ(get_user_config()->loginToken, token);
}

// The key is a 32-byte, owner-only file in its own 0700 folder under the XDG data home. Neither
// folder keeps a temporary file afterwards.
TEST_F(TokenAtRest, TheKeyIsPrivateAndLivesApartFromTheFile) {
  ASSERT_TRUE(save_user_config(std::nullopt, "t").ok());
  EXPECT_EQ(platform::protection_key_path().value_or(""), key_file());
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(std::filesystem::path(key_file()).parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
  for (const auto& entry : std::filesystem::directory_iterator(config_folder())) {
    EXPECT_EQ(entry.path().filename(), "user-config.json");
  }
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(key_file()).parent_path())) {
    EXPECT_EQ(entry.path().filename(), "token.key") << "no temporary key file stays behind";
  }
}

// A token stored unsealed is returned unchanged. Reading leaves the file alone, and only the next
// save seals the token.
TEST_F(TokenAtRest, PlainTokensAreReadAsTheyAreAndSealedAtTheNextWrite) {
  ASSERT_TRUE(user_config_path().ok());
  write_file(config_file(), R"({"loginToken":"plain-tok","serverurl":"https://s.test"})");
  EXPECT_EQ(get_user_config()->loginToken, "plain-tok");
  EXPECT_EQ(stored_token(), "plain-tok") << "get does not write an existing file";

  ASSERT_TRUE(save_user_config(std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(stored_token().starts_with(platform::kProtectedPrefix));
  EXPECT_EQ(get_user_config()->loginToken, "plain-tok");
}

// Only a non-empty string gets sealed. Empty strings, numbers, null and objects are stored
// unchanged, so no key file is created.
TEST_F(TokenAtRest, EmptyAndNonTextTokensAreWrittenAsTheyAre) {
  ASSERT_TRUE(user_config_path().ok());
  for (const json& value : {json(""), json(7), json(nullptr), json{{"a", "b"}}}) {
    ASSERT_TRUE(write_config_object(config_file(), json{{"loginToken", value}}).ok());
    EXPECT_EQ(raw_file().at("loginToken"), value);
  }
  EXPECT_FALSE(exists(key_file())) << "nothing needed sealing";
}

// Any prefixed value that fails to open reads as an empty token while serverurl still loads. This
// covers altered, truncated, non-base64, prefix-only and other-key values.
TEST_F(TokenAtRest, AValueThatDoesNotOpenReadsAsNoToken) {
  ASSERT_TRUE(save_user_config("https://s.test", "tok").ok());
  const std::string sealed = stored_token();

  auto answer_with = [&](const std::string& stored) {
    write_file(config_file(), json{{"loginToken", stored}, {"serverurl", "https://s.test"}}.dump());
    auto got = get_user_config();
    EXPECT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->serverurl, "https://s.test");
    return got.ok() ? got->loginToken : "<failed>";
  };
  std::string flipped = sealed;
  // Picking B when the character was A, and A otherwise, guarantees the sealed text really
  // changes.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(answer_with(flipped), "");
  // Dropping the last 8 characters truncates the sealed value.
  EXPECT_EQ(answer_with(sealed.substr(0, sealed.size() - 8)), "");
  EXPECT_EQ(answer_with(std::string(platform::kProtectedPrefix) + "not base64!"), "");
  EXPECT_EQ(answer_with(std::string(platform::kProtectedPrefix)), "");
  EXPECT_EQ(answer_with(sealed), "tok");

  // Sealed under another user's key, or the key is gone.
  std::string other_key(32, '\x5a');
  // The key is well formed at 32 bytes but is not the one the token was sealed with.
  write_file(key_file(), other_key);
  EXPECT_EQ(answer_with(sealed), "");
  std::filesystem::remove(key_file());
  EXPECT_EQ(answer_with(sealed), "");
  EXPECT_FALSE(exists(key_file())) << "reading never creates a key";

  // A save then replaces the lost token with the empty text, and still works.
  auto saved = save_user_config(std::nullopt, std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The unopenable token is not carried over. The save writes the empty string instead, which
  // needs no key.
  EXPECT_EQ(saved->loginToken, "");
  EXPECT_EQ(stored_token(), "");
}

TEST_F(TokenAtRest, WithoutAKeyTheWriteFailsInsteadOfStoringPlainText) {
  // The empty token needs no key, so this leaves a valid file to compare against after each
  // failure.
  ASSERT_TRUE(save_user_config("https://s.test", "").ok());
  const std::string before = read_file(config_file());

  // A plain file where the data folder belongs stops the key folder from being created.
  write_file(root_ + "/data", "a file where the data folder belongs");
  auto saved = save_user_config(std::nullopt, "tok-plain");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Failed to serialize config: cannot create the token key folder " +
                               root_ + "/data/com.brasko.talvora: Not a directory (os error 20)");
  EXPECT_EQ(read_file(config_file()), before);

  std::filesystem::remove(root_ + "/data");
  // A key file of the wrong length is reported as damaged, not replaced.
  write_file(key_file(), "short");
  saved = save_user_config(std::nullopt, "tok-plain");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Failed to serialize config: token key file " + key_file() +
                               " is damaged: it must be a file of 32 bytes");
  EXPECT_EQ(read_file(config_file()), before);
}

// Eight processes seal at once with no key present, and each sends its result back through its own
// pipe. The parent must open every one with the key that remains, which shows that all of them
// sealed with that same key.
TEST_F(TokenAtRest, ProcessesRacingToCreateTheKeyAgreeOnOne) {
  constexpr int kProcesses = 8;
  int pipes[kProcesses][2];
  pid_t children[kProcesses];
  for (int i = 0; i < kProcesses; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      auto sealed = platform::protect("secret-" + std::to_string(i), "loginToken");
      // A failure is sent back as text, so the parent's failed unprotect shows it in its message.
      std::string out = sealed.ok() ? *sealed : "ERR " + sealed.error();
      (void)!write(pipes[i][1], out.data(), out.size());
      _exit(0);
    }
    // The parent closes its copy of each write end, so its read returns 0 once the child has
    // exited.
    close(pipes[i][1]);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::string sealed;
    char buffer[512];
    for (ssize_t n; (n = read(pipes[i][0], buffer, sizeof buffer)) > 0;) sealed.append(buffer, n);
    close(pipes[i][0]);
    int status = 0;
    waitpid(children[i], &status, 0);
    auto plain = platform::unprotect(sealed, "loginToken");
    ASSERT_TRUE(plain.ok()) << sealed << ": " << plain.error();
    EXPECT_EQ(*plain, "secret-" + std::to_string(i));
    EXPECT_FALSE(platform::unprotect(sealed, "anotherMember").ok()) << "bound to its purpose";
  }
}

}  // namespace
}  // namespace talvora::app
