/*
 * Tests the platform helpers. parent_folder and lossy_utf8 are driven by tables of inputs and
 * expected outputs, and executable_path is checked against the test program's own name.
 * make_webview_data_folder_private runs against folders prepared with different modes under a
 * temporary XDG_DATA_HOME. open_closed_standard_streams runs inside test::in_child, because its
 * checks close descriptors 0 to 2, and the text that returns is compared with what each case
 * expects.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "in_child.h"
#include "platform/exe_path.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/utf8.h"

namespace talvora::platform {
namespace {

TEST(ParentFolder, FolderOfTheProgram) {
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  };
  // Trailing and doubled slashes are dropped before the last component is removed. A bare name,
  // the root, an empty path or a trailing .. give no folder, and invalid bytes in the result
  // become replacement characters.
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
  // Comparing optionals makes an unexpected value and an unexpected nullopt both fail.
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
  // The valid characters pass through unchanged, including four-byte ones.
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

TEST(ExecutablePath, IsThisProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path);
  // Only the last path component is compared, because the test binary's folder depends on the
  // build.
  EXPECT_EQ(path->substr(path->rfind('/') + 1), "app_tests");
}

// The web view creates its data folder 0755 when it comes first; the token key lives there too.
TEST(WebviewDataFolder, IsMadePrivateWhateverWasThereBefore) {
  namespace fs = std::filesystem;
  // mkdtemp rewrites the XXXXXX in place, so the path is held in a mutable string.
  std::string pattern = fs::temp_directory_path() / "talvora-folders-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // Each case repoints XDG_DATA_HOME, so the original value is kept here and restored or unset at
  // the end.
  const char* saved = getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved_data =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails, so a
  // missing folder never matches 0700.
  auto mode_of = [](const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };

  struct Case {
    const char* what;
    std::optional<unsigned> existing;  // the folder's mode before, or none
  };
  for (const Case& c : {Case{"missing, with its parents", std::nullopt}, Case{"open to all", 0755},
                        Case{"group-writable", 0770}, Case{"already private", 0700}}) {
    SCOPED_TRACE(c.what);
    // Each case gets its own data root named after it, so no case sees another case's folders.
    const fs::path data = root / c.what / "share";
    const fs::path folder = data / "com.brasko.talvora";
    if (c.existing) {
      fs::create_directories(folder);
      fs::permissions(folder, static_cast<fs::perms>(*c.existing));
      // A file left in the existing folder shows that the folder was re-moded and not recreated.
      std::ofstream(folder / "kept") << "x";
    }
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto made = make_webview_data_folder_private();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(mode_of(folder), 0700u);
    if (c.existing) {
      EXPECT_TRUE(fs::exists(folder / "kept"));
    } else {
      // When nothing existed, the parents created on the way must be private too.
      EXPECT_EQ(mode_of(data), 0700u);
    }
  }

  // XDG_DATA_HOME points at a regular file, so creating a folder below it fails with ENOTDIR. The
  // error text and number of ENOTDIR appear in the message.
  const fs::path blocked = root / "a-file";
  std::ofstream(blocked) << "x";
  setenv("XDG_DATA_HOME", blocked.c_str(), 1);
  auto failed = make_webview_data_folder_private();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "cannot make the private data folder " + blocked.string() +
                                "/com.brasko.talvora: Not a directory (os error 20)");

  if (saved_data)
    setenv("XDG_DATA_HOME", saved_data->c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  fs::remove_all(root);
}

// Each of 0, 1 and 2 as it is after the call: "null" for /dev/null, "kept" for the descriptor it
// was, "closed".
TEST(StandardStreams, ClosedOnesAreOpenedOnDevNullAndOpenOnesKept) {
  // Each string lists the descriptors closed before the call. For example, "12" expects 0 kept and
  // 1 and 2 reopened on /dev/null.
  for (const std::string closed : {"0", "1", "2", "01", "12", "012"}) {
    const auto states = test::in_child([&] {
      // The device number of /dev/null identifies descriptors that are now open on it.
      struct stat null_stat {};
      ::stat("/dev/null", &null_stat);
      struct stat before[3]{};
      for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
      for (const char c : closed) ::close(c - '0');
      open_closed_standard_streams();
      // The next descriptor opened lands above them.
      const int next = ::open("/dev/null", O_RDONLY);
      std::string out;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat now {};
        if (::fstat(fd, &now) != 0) {
          out += "closed ";
        } else if (now.st_rdev == null_stat.st_rdev && closed.find(char('0' + fd)) != closed.npos) {
          const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
          out += fd == 0 ? (mode == O_RDONLY ? "null " : "null-wrong-mode ")
                         : (mode == O_WRONLY ? "null " : "null-wrong-mode ");
        } else {
          // An untouched descriptor must still refer to the same inode on the same device as
          // before.
          out += now.st_ino == before[fd].st_ino && now.st_dev == before[fd].st_dev ? "kept "
                                                                                    : "other ";
        }
      }
      return out + (next > 2 ? "above" : "below");
    });
    std::string want;
    for (int fd = 0; fd <= 2; ++fd)
      want += closed.find(char('0' + fd)) != closed.npos ? "null " : "kept ";
    EXPECT_EQ(states, want + "above") << "closed: " << closed;
  }
}

}  // namespace
}  // namespace talvora::platform
