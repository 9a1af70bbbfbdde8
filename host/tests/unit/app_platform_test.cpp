#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/exe_path.h"
#include "platform/utf8.h"

namespace talvora::platform {
namespace {

TEST(ParentFolder, FolderOfTheProgram) {
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/opt/talvora/talvora", "/opt/talvora"},
      {"/talvora", "/"},  // a program at the root keeps the root
      {"/opt//talvora", "/opt"},
      {"/opt/talvora/", "/opt"},
      {"/a/b/c/d", "/a/b/c"},
      {"talvora", std::nullopt},  // no folder part
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/opt/..", std::nullopt},
      {"/opt/\xff\xfe/talvora", "/opt/\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.folder) << c.path;
}

TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xC3", "a" + fffd},                 // cut short
      {"\xC0\xAF", fffd + fffd},             // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate: the second byte is already wrong
      {"\xE2\x82x", fffd + "x"},             // the valid prefix is one replacement
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(ExecutablePath, IsThisProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->substr(path->rfind('/') + 1), "app_tests");
}

}  // namespace
}  // namespace talvora::platform
