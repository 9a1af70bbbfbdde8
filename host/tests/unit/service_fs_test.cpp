// The file-system scope on real folders in a temporary home, under both ways of resolving a path
// below a scope folder: what passes, what is refused with which text, and that a refusal leaves
// the disk as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "config_test_home.h"
#include "shell/services/file_handoff.h"
#include "shell/services/fs_scope.h"

namespace talvora::shell::services {
namespace {

namespace fs = std::filesystem;

// Builds the exact refusal text, with the path as the caller gave it and not as it resolves, so
// cases can compare whole strings and not only a fragment.
std::string refusal_text(const std::string& path) {
  return "path \"" + path + "\" is not allowed by the file system scope";
}

// Only whether a call failed, and how.
template <class T>
Result<void> outcome(const Result<T>& result) {
  // Keeps only the error of a Result<T> and drops any value, so calls that return different types
  // can sit in one table of std::function<Result<void>()>.
  if (!result) return result.error_passed();
  return {};
}

// A home with the application data folder, the configuration file beside it, the fixed folder
// and its neighbour, and links that lead in and out.
class FsScopeTest : public talvora::test::TempHome, public ::testing::WithParamInterface<Resolver> {
 protected:
  // The base TempHome::SetUp runs first, because root_, config_file() and config_folder() come
  // from it and every path below is built on them.
  void SetUp() override {
    TempHome::SetUp();
    // Each test runs once per resolver. On a kernel without openat2, GTEST_SKIP here skips the
    // openat2 run and its body never starts, while the walk run always goes ahead.
    if (GetParam() == Resolver::kOpenat2 && system_resolver() != Resolver::kOpenat2)
      GTEST_SKIP() << "this kernel has no openat2";
    // app_ is the scope's application data folder and fixed_ its second folder. "/opt/talvora-x"
    // shares fixed_'s text as a prefix but is not below it, so it checks that containment is
    // judged by whole path parts.
    app_ = root_ + "/config/com.brasko.talvora";
    fixed_ = root_ + "/opt/talvora";
    write_file(app_ + "/a.txt", "A");
    write_file(app_ + "/d1/d2/d3/deep.txt", "deep");
    write_file(fixed_ + "/f.txt", "fixed");
    write_file(root_ + "/opt/talvora-x/f.txt", "neighbour");
    write_file(config_file(), "{\"serverurl\":\"https://example.com\"}");
    // Where the configuration file lives when APPDATA is not set: right beside the scope folder.
    write_file(root_ + "/config/Pelmora/user-config.json", "{}");
    write_file(root_ + "/outside/secret.txt", "secret");
    // An absolute link from inside the scope to the configuration folder, so any path through it
    // leaves the scope.
    fs::create_symlink(config_folder(), app_ + "/out-link");
    // Relative link: from app_ = root_/config/com.brasko.talvora, "../.." reaches root_, so the
    // target is root_/appdata/Pelmora/user-config.json, outside the scope.
    fs::create_symlink("../../appdata/Pelmora/user-config.json", app_ + "/rel-out");
    fs::create_symlink("d1/d2", app_ + "/in-link");
    // Absolute target that lands inside the scope; the read cases expect it to be refused all the
    // same.
    fs::create_symlink(app_ + "/a.txt", app_ + "/abs-in");
    // A link one level down that leads out, so an escape in the middle of a path is covered as
    // well as one at the top.
    fs::create_symlink(root_ + "/outside", app_ + "/d1/outside-link");
  }

  // Built on first use, not in SetUp, so a test can delete app_ before the scope exists, or
  // emplace its own scope_ in its place.
  FsScope& scope() {
    if (!scope_) scope_.emplace(app_, fixed_, GetParam());
    return *scope_;
  }

  // Every file, folder and link below the home, with the content of each file.
  std::map<std::string, std::string> disk() const {
    // Snapshot of the whole tree used to prove that refused calls leave the disk untouched.
    // recursive_directory_iterator does not follow directory links by default, so a link is
    // recorded by its target text and not walked into.
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path();
      // The link test must come first: is_directory() follows the link, so a link to a folder
      // would otherwise be stored as "folder" and a changed target would go unseen.
      if (it->is_symlink())
        seen[path] = "link:" + fs::read_symlink(it->path()).string();
      else if (it->is_directory())
        seen[path] = "folder";
      else if (!it->is_regular_file())
        seen[path] = "special";
      else
        seen[path] = read_file(path);
    }
    return seen;
  }

  // Absolute paths of the application data folder and the fixed folder, set in SetUp and passed to
  // FsScope on first use.
  std::string app_, fixed_;
  std::optional<FsScope> scope_;
};

// Each case is tried with both read_file and exists. An allowed path must give its content and
// true. A refused one must fail both calls with the same refusal text, so exists never reveals
// anything about paths outside.
TEST_P(FsScopeTest, ReadsPassBelowTheScopeFoldersAndNowhereElse) {
  struct Case {
    std::string path;
    BaseDir base;
    std::string expected;  // the content, or the refusal's text
    bool allowed;
  };
  const std::string nul_path = app_ + std::string("/a\0.txt", 7);
  // Note the case app_ + "/d1/../../com.brasko.talvora/a.txt": taken as text it comes back to
  // app_/a.txt, yet it is refused because resolving it passes through app_'s parent. Likewise the
  // \xFF byte is expected back replaced by a three-byte sequence in the text.
  const Case cases[] = {
      {app_ + "/a.txt", BaseDir::kNone, "A", true},
      {app_ + "/d1/d2/d3/deep.txt", BaseDir::kNone, "deep", true},
      {app_ + "//d1/./d2///d3/deep.txt", BaseDir::kNone, "deep", true},
      {app_ + "/d1/d2/../../a.txt", BaseDir::kNone, "A", true},
      {app_ + "/in-link/d3/deep.txt", BaseDir::kNone, "deep", true},
      {"d1/d2/d3/deep.txt", BaseDir::kAppData, "deep", true},
      {"./a.txt", BaseDir::kAppData, "A", true},
      {app_ + "/a.txt", BaseDir::kAppData, "A", true},
      {fixed_ + "/f.txt", BaseDir::kNone, "fixed", true},
      // Out through "..", or to a path that only looks close.
      {app_ + "/../../appdata/Pelmora/user-config.json", BaseDir::kNone,
       refusal_text(app_ + "/../../appdata/Pelmora/user-config.json"), false},
      {app_ + "/d1/../../com.brasko.talvora/a.txt", BaseDir::kNone,
       refusal_text(app_ + "/d1/../../com.brasko.talvora/a.txt"), false},
      {"../../appdata/Pelmora/user-config.json", BaseDir::kAppData,
       refusal_text("../../appdata/Pelmora/user-config.json"), false},
      {config_file(), BaseDir::kNone, refusal_text(config_file()), false},
      {root_ + "/config/Pelmora/user-config.json", BaseDir::kNone,
       refusal_text(root_ + "/config/Pelmora/user-config.json"), false},
      {"../Pelmora/user-config.json", BaseDir::kAppData,
       refusal_text("../Pelmora/user-config.json"), false},
      {root_ + "/opt/talvora-x/f.txt", BaseDir::kNone, refusal_text(root_ + "/opt/talvora-x/f.txt"),
       false},
      {fixed_ + "/../talvora-x/f.txt", BaseDir::kNone, refusal_text(fixed_ + "/../talvora-x/f.txt"),
       false},
      {root_ + "/config/com.brasko.talvora-x/a.txt", BaseDir::kNone,
       refusal_text(root_ + "/config/com.brasko.talvora-x/a.txt"), false},
      {root_ + "/outside/secret.txt", BaseDir::kNone, refusal_text(root_ + "/outside/secret.txt"),
       false},
      // Out through a link inside the scope: absolute, relative, or on the way.
      {app_ + "/out-link/user-config.json", BaseDir::kNone,
       refusal_text(app_ + "/out-link/user-config.json"), false},
      {app_ + "/rel-out", BaseDir::kNone, refusal_text(app_ + "/rel-out"), false},
      {app_ + "/d1/outside-link/secret.txt", BaseDir::kNone,
       refusal_text(app_ + "/d1/outside-link/secret.txt"), false},
      // A link with an absolute target is refused even where it points inside.
      {app_ + "/abs-in", BaseDir::kNone, refusal_text(app_ + "/abs-in"), false},
      // Texts the scope does not take at all.
      {"a.txt", BaseDir::kNone, refusal_text("a.txt") + ": a relative path needs baseDir appData",
       false},
      {"", BaseDir::kNone, refusal_text("") + ": a relative path needs baseDir appData", false},
      {nul_path, BaseDir::kNone, refusal_text(app_ + "/a\\u0000.txt"), false},
      {app_ + "/\xFF.txt", BaseDir::kNone, refusal_text(app_ + "/\xEF\xBF\xBD.txt"), false},
      {"/", BaseDir::kNone, refusal_text("/"), false},
  };
  // SCOPED_TRACE puts the path into every failure message, because the case table itself has no
  // names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both calls go through the same scope, so a refusal must not leave state that changes the
    // answer of the next call.
    auto read = scope().read_file({c.path, c.base});
    auto exists = scope().exists({c.path, c.base});
    if (c.allowed) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.expected);
      ASSERT_TRUE(exists.ok()) << exists.error();
      EXPECT_TRUE(*exists);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.expected);
      // Whether a refused path leads anywhere is not told either.
      ASSERT_FALSE(exists.ok());
      EXPECT_EQ(exists.error(), c.expected);
    }
  }
}

// A file next to the program passes only when the program's folder lies in a scope folder. The
// talvora-x and /usr/bin programs are outside, so the write next to them must be refused with the
// plain refusal text.
TEST_P(FsScopeTest, APathBesideTheProgramPassesOnlyWhenTheProgramLiesInAScopeFolder) {
  const std::pair<std::string, bool> programs[] = {
      {fixed_ + "/talvora", true},         {fixed_ + "/bin/talvora", true},
      {app_ + "/bin/talvora", true},       {root_ + "/opt/talvora-x/talvora", false},
      {root_ + "/usr/bin/talvora", false},
  };
  for (const auto& [program, allowed] : programs) {
    // platform::folder_of gives the folder holding the program; for fixed_ + "/bin/talvora" that
    // is fixed_/bin, below fixed_ and so allowed.
    const std::string beside = platform::folder_of(program) + "/notes.txt";
    SCOPED_TRACE(beside);
    // The folder is created by the test, so an allowed write can succeed and a refused one cannot
    // be put down to a missing folder.
    fs::create_directories(platform::folder_of(program));
    write_file(program, "program");
    auto written = scope().write_file({beside}, "n");
    EXPECT_EQ(written.ok(), allowed) << (written.ok() ? "" : written.error());
    if (!allowed) {
      EXPECT_EQ(written.error(), refusal_text(beside));
    }
    // Checks the disk as well as the result: the notes file exists exactly where the write was
    // allowed.
    EXPECT_EQ(exists(beside), allowed);
  }
}

// Every call in the table must fail with the scope's refusal. The snapshot taken before, compared
// at the end, then shows that none of them, nor the removal of the link afterwards, changed any
// file, folder or link under the home.
TEST_P(FsScopeTest, ARefusalChangesNothingOnDisk) {
  const std::string config = config_file();
  const std::string out = app_ + "/out-link";
  const std::string neighbour = root_ + "/opt/talvora-x/f.txt";
  const std::string climb = app_ + "/../../appdata/Pelmora/user-config.json";
  // Gives the outside folder a subfolder, so the cases "mkdir through a link" and "remove a folder
  // through a link" have something real to reach.
  fs::create_directories(root_ + "/outside/sub");
  const auto before = disk();
  const std::pair<std::string, std::function<Result<void>()>> refused[] = {
      {"write the configuration file", [&] { return scope().write_file({config}, "x"); }},
      {"write through a link",
       [&] { return scope().write_file({out + "/user-config.json"}, "x"); }},
      {"write a new file out through ..",
       [&] { return scope().write_file({climb + ".new"}, "x"); }},
      {"append to the neighbour", [&] { return scope().append_file({neighbour}, "x"); }},
      {"append through a link", [&] { return scope().append_file({out + "/new.txt"}, "x"); }},
      {"copy out", [&] { return scope().copy_file({app_ + "/a.txt"}, {out + "/copied"}); }},
      {"copy in", [&] { return scope().copy_file({config}, {app_ + "/stolen"}); }},
      {"mkdir through a link", [&] { return scope().mkdir({out + "/sub/deeper"}, true); }},
      {"mkdir out through ..", [&] { return scope().mkdir({app_ + "/../made"}, false); }},
      {"remove a folder through a link",
       [&] { return scope().remove_dir({app_ + "/d1/outside-link/sub"}, true); }},
      {"remove a folder out", [&] { return scope().remove_dir({root_ + "/outside"}, true); }},
      {"remove the configuration file", [&] { return scope().remove_file({config}); }},
      {"remove through a link", [&] { return scope().remove_file({out + "/user-config.json"}); }},
      {"rename in", [&] { return scope().rename({config}, {app_ + "/moved"}); }},
      {"rename out", [&] { return scope().rename({app_ + "/a.txt"}, {out + "/a.txt"}); }},
      {"remove the scope folder", [&] { return scope().remove_dir({app_}, true); }},
      {"rename the scope folder", [&] { return scope().rename({app_}, {app_ + "/inner"}); }},
      {"relative without baseDir", [&] { return scope().write_file({"a.txt"}, "x"); }},
  };
  // Only the fragment of the refusal is matched here, because some calls take two paths and the
  // text may name either of them.
  for (const auto& [what, call] : refused) {
    auto result = call();
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_NE(result.error().find("is not allowed by the file system scope"), std::string::npos)
        << what << ": " << result.error();
  }
  // The link itself lies in the scope, but it is no folder to empty.
  auto link = scope().remove_dir({app_ + "/d1/outside-link/"}, true);
  ASSERT_FALSE(link.ok());
  // outside-link lies inside the scope, so this is no refusal: removing it as a folder fails with
  // ENOTDIR (Linux errno 20), and the link is neither followed nor deleted.
  EXPECT_EQ(link.error(),
            "failed to remove \"" + app_ + "/d1/outside-link/\": Not a directory (os error 20)");
  // A single comparison covers all refused calls above and the failed link removal.
  EXPECT_EQ(disk(), before);
}

// A first write creates the file; a second one replaces it whole and keeps its mode; appends add
// to the end. No leftover temporary file may remain in d1 afterwards.
TEST_P(FsScopeTest, WritesReplaceWholeKeepTheModeAndLeaveNoSibling) {
  const std::string path = app_ + "/d1/note.txt";
  ASSERT_TRUE(scope().write_file({path}, "first").ok());
  EXPECT_EQ(read_file(path), "first");
  EXPECT_EQ(
      mode_of(path), 0666u & ~[] {
        // umask can only be read by setting it, so the lambda sets 0 and at once restores the old
        // mask it got back.
        mode_t mask = umask(0);
        umask(mask);
        return mask;
      }());
  // A mode the first write would not give, so that keeping 0640 across the replace proves the mode
  // is copied over.
  chmod(path.c_str(), 0640);
  const ino_t old = inode_of(path);
  ASSERT_TRUE(scope().write_file({"d1/note.txt", BaseDir::kAppData}, std::string("a\0b", 3)).ok());
  EXPECT_EQ(read_file(path), std::string("a\0b", 3));
  // A new inode shows that the replace put a new file in place of the old one instead of writing
  // into it, while the mode still carries over.
  EXPECT_NE(inode_of(path), old);
  EXPECT_EQ(mode_of(path), 0640u);
  ASSERT_TRUE(scope().append_file({path}, "+more").ok());
  ASSERT_TRUE(scope().append_file({app_ + "/fresh.log"}, "one").ok());
  ASSERT_TRUE(scope().append_file({app_ + "/fresh.log"}, "two").ok());
  // Trace: the replace wrote the 3 bytes "a\0b" and the append added "+more", 8 bytes in all. The
  // NUL byte must survive both steps.
  EXPECT_EQ(read_file(path), std::string("a\0b+more", 8));
  EXPECT_EQ(read_file(app_ + "/fresh.log"), "onetwo");
  // No entry in d1 may contain ".note.txt", so no temporary copy of the file stays behind after
  // the writes.
  for (const auto& entry : fs::directory_iterator(app_ + "/d1"))
    EXPECT_EQ(entry.path().filename().string().find(".note.txt"), std::string::npos);

  // A write into a folder that is not there fails and names the path.
  auto missing = scope().write_file({app_ + "/none/x.txt"}, "x");
  ASSERT_FALSE(missing.ok());
  // A write does not create missing parent folders: it fails with ENOENT (Linux errno 2) and names
  // the path as given.
  EXPECT_EQ(missing.error(),
            "failed to write \"" + app_ + "/none/x.txt\": No such file or directory (os error 2)");
}

// The check reads the file in pieces of 64 KiB: sequences cut by a piece's end, and faults past
// the first piece, are where it can go wrong.
TEST_P(FsScopeTest, ATextFileIsCheckedWholeAndHandedBackFromItsStart) {
  // piece is 64 KiB of 'a', the same size as the check's read pieces named above. euro is a
  // three-byte sequence placed so it straddles a piece boundary.
  const std::string euro = "\xE2\x82\xAC", piece(65536, 'a');
  struct Case {
    const char* name;
    std::string content;
    bool text;
  };
  // Traces: with substr(1), the 65535 'a' bytes leave the sequence at offsets 65535 to 65537, so
  // one byte sits in the first piece. With substr(2) its last byte sits alone at offset 65536. In
  // "fault in the second piece" the \xFF sits at offset 131072, past the first two pieces.
  const Case cases[] = {
      {"short", "onetwo", true},
      {"byte-order mark", "\xEF\xBB\xBFhi", true},
      {"empty", "", true},
      {"sequence across two pieces", piece.substr(1) + euro + "z", true},
      {"sequence across two pieces, last byte", piece.substr(2) + euro, true},
      {"latin-1", "caf\xE9", false},
      {"cut at the end", "ab" + euro.substr(0, 2), false},
      {"fault in the second piece", piece + piece + "\xFF", false},
      {"fault across two pieces", piece.substr(1) + "\xE2\x28\xA1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = app_ + "/text.txt";
    write_file(path, c.content);
    // The text check must read the whole file, yet the descriptor handed back must be positioned
    // at the start, since read_whole_fd below expects the full content from it.
    auto file = scope().open_text_file_to_read({path});
    if (!c.text) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error(), "failed to read \"" + path + "\": the file is not valid UTF-8");
      continue;
    }
    ASSERT_TRUE(file.ok()) << file.error();
    // size counts the bytes on disk, a byte-order mark included; the mark is not stripped from
    // what is handed back.
    EXPECT_EQ(file->size, c.content.size());
    // Reading from the returned descriptor must give back every byte, proving the check's reads
    // left the offset at zero.
    auto content = platform::read_whole_fd(file->fd.get());
    ASSERT_TRUE(content.ok());
    EXPECT_TRUE(*content == c.content);
  }
}

// Sparse files, so that nothing near the limit is ever written or, above it, read.
TEST_P(FsScopeTest, AFileAboveTheReadLimitIsRefusedBeforeAnyOfItIsRead) {
  // truncate makes sparse files of the given length, so the test writes and reads almost no data
  // although the sizes sit at and just above the limit.
  const std::string at_limit = app_ + "/at-limit.bin", above = app_ + "/above.bin";
  write_file(at_limit, "");
  write_file(above, "");
  // The error text below gives kMaxReadBytes as 268435456, so this file is exactly at the limit
  // and the next one a byte over.
  ASSERT_EQ(truncate(at_limit.c_str(), kMaxReadBytes), 0);
  ASSERT_EQ(truncate(above.c_str(), kMaxReadBytes + 1), 0);
  // A FIFO with no writer: a blocking open of it for reading would wait until a writer appears, so
  // it must be refused by type first.
  ASSERT_EQ(mkfifo((app_ + "/pipe").c_str(), 0600), 0);

  auto opened = scope().open_file_to_read({at_limit});
  ASSERT_TRUE(opened.ok()) << opened.error();
  // A file of exactly the limit is allowed, so the limit is inclusive.
  EXPECT_EQ(opened->size, kMaxReadBytes);
  // 268435457 is kMaxReadBytes + 1 from the truncate above. The refusal comes from the size alone,
  // before any content is read.
  const std::string too_big = "failed to read \"" + above +
                              "\": the file is 268435457 bytes, larger than the limit of "
                              "268435456 bytes (256 MiB)";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {above, too_big},
      // A pipe without a writer is refused at once instead of holding the read for ever.
      {app_ + "/pipe", "failed to read \"" + app_ + "/pipe\": it is a named pipe, not a file"},
      {app_ + "/d1", "failed to read \"" + app_ + "/d1\": Is a directory (os error 21)"},
  };
  // The plain open and the text open must give the same error for each kind of refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto open = scope().open_file_to_read({c.path});
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), c.error);
    // The text open would have to read the whole file to check it, so matching errors here show
    // the size and type checks come before any of that reading.
    auto text = scope().open_text_file_to_read({c.path});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), c.error);
  }
}

// Pieces gather out of sight; the file changes once, at the end, as a whole write or an append.
TEST_P(FsScopeTest, AWriteInPiecesChangesTheFileOnlyWhenItIsWrittenWhole) {
  // The same staging flow runs twice, first as a replace and then as an append, against one file
  // that starts as "old".
  const std::string path = app_ + "/d1/pieces.txt";
  write_file(path, "old");
  // The disk is compared before and after the pieces are written, so staged data must not show
  // anywhere under the home until write_staged.
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "replace");
    const auto before = disk();
    // open_staging takes the target path, so it can be refused up front like any other call. It
    // hands back a descriptor that the pieces are written to.
    auto staged = scope().open_staging({"d1/pieces.txt", BaseDir::kAppData});
    ASSERT_TRUE(staged.ok()) << staged.error();
    for (const char* piece : {"one,", "two"})
      ASSERT_EQ(platform::write_all(staged->get(), piece, std::strlen(piece)), 0);
    // Pieces written to the staging descriptor must not show anywhere under the home, not even as
    // a hidden file next to the target.
    EXPECT_EQ(disk(), before);
    // write_staged puts the staged bytes in place: a replace for append false, and added to the
    // end for append true.
    ASSERT_TRUE(scope().write_staged({path}, staged->get(), append).ok());
  }
  // Trace: the replace turns "old" into "one,two" and the append adds "one,two", giving
  // "one,twoone,two".
  EXPECT_EQ(read_file(path), "one,twoone,two");
  // A staging file that is let go of leaves nothing behind.
  const auto after = disk();
  { ASSERT_TRUE(scope().open_staging({path}).ok()); }
  // The staging object was dropped at the end of the braces above without write_staged, and the
  // tree must be as it was.
  EXPECT_EQ(disk(), after);

  const std::string outside = root_ + "/outside/new.txt";
  auto refused = scope().open_staging({outside});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), refusal_text(outside));
  EXPECT_EQ(disk(), after);
}

// With app_ deleted, read-only calls report the folder as missing, and the first write creates it.
TEST_P(FsScopeTest, TheApplicationDataFolderIsMadeByTheFirstWrite) {
  // Removed before scope() is first called, so the scope is built while the folder does not exist.
  fs::remove_all(app_);
  // A missing application data folder makes exists give false, not an error.
  EXPECT_FALSE(*scope().exists({"a.txt", BaseDir::kAppData}));
  auto read = scope().read_file({"a.txt", BaseDir::kAppData});
  ASSERT_FALSE(read.ok());
  // The read fails with ENOENT and names the relative path as given, not a resolved one.
  EXPECT_EQ(read.error(), "failed to read \"a.txt\": No such file or directory (os error 2)");
  ASSERT_TRUE(scope().write_file({"a.txt", BaseDir::kAppData}, "new").ok());
  EXPECT_EQ(read_file(app_ + "/a.txt"), "new");
  // The folder the write creates gets 0700, whatever the umask.
  EXPECT_EQ(mode_of(app_), 0700u);
}

// Covers listing, recursive and plain mkdir, and recursive and plain remove_dir. Links count as
// links, are not followed by the removals, and what they point at stays.
TEST_P(FsScopeTest, FoldersAreListedMadeAndRemovedWithoutFollowingLinks) {
  auto listed = scope().read_dir({app_});
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> seen;
  for (const DirEntry& e : *listed)
    seen.push_back(e.name + ":" + (e.is_file ? "f" : "") + (e.is_directory ? "d" : "") +
                   (e.is_symlink ? "l" : ""));
  // Each link shows only the link flag, not the file or folder flag of its target, so the listing
  // does not follow links to type them. The test expects entries in name order.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt:f", "abs-in:l", "d1:d", "in-link:l",
                                            "out-link:l", "rel-out:l"}));
  // A link to a folder inside the scope is followed for listing: in-link resolves to d1/d2, whose
  // only entry is d3.
  auto through_link = scope().read_dir({app_ + "/in-link"});
  ASSERT_TRUE(through_link.ok()) << through_link.error();
  ASSERT_EQ(through_link->size(), 1u);
  EXPECT_EQ((*through_link)[0].name, "d3");

  // Recursive mkdir creates every missing level and succeeds again when all of them already exist.
  ASSERT_TRUE(scope().mkdir({"x/y/z", BaseDir::kAppData}, true).ok());
  ASSERT_TRUE(scope().mkdir({"x/y/z", BaseDir::kAppData}, true).ok());  // already there
  // mkdir through a link inside the scope creates the folder at the real place, d1/d2/new.
  ASSERT_TRUE(scope().mkdir({"in-link/new", BaseDir::kAppData}, true).ok());
  EXPECT_TRUE(fs::is_directory(app_ + "/d1/d2/new"));
  EXPECT_TRUE(fs::is_directory(app_ + "/x/y/z"));
  auto again = scope().mkdir({app_ + "/x"}, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "failed to create \"" + app_ + "/x\": File exists (os error 17)");
  // Even a recursive mkdir fails when a file sits in the way, with EEXIST (Linux errno 17).
  auto over_file = scope().mkdir({app_ + "/a.txt/sub"}, true);
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error(),
            "failed to create \"" + app_ + "/a.txt/sub\": File exists (os error 17)");
  // A plain mkdir works when only the last level is missing.
  ASSERT_TRUE(scope().mkdir({app_ + "/x/y/z/w"}, false).ok());

  // Without recursion, a folder that still holds entries fails with ENOTEMPTY (Linux errno 39).
  auto not_empty = scope().remove_dir({app_ + "/x"}, false);
  ASSERT_FALSE(not_empty.ok());
  EXPECT_EQ(not_empty.error(),
            "failed to remove \"" + app_ + "/x\": Directory not empty (os error 39)");
  // A folder holding a link to a folder outside: the link goes, what it points at stays.
  fs::create_symlink(root_ + "/outside", app_ + "/x/y/to-outside");
  // The recursive removal deletes the link to_outside and does not go into the outside folder, so
  // secret.txt survives.
  ASSERT_TRUE(scope().remove_dir({app_ + "/x"}, true).ok());
  EXPECT_FALSE(exists(app_ + "/x"));
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
  // The link itself lies inside the scope; removing it removes only the link.
  ASSERT_TRUE(scope().remove_file({app_ + "/out-link"}).ok());
  EXPECT_FALSE(exists(app_ + "/out-link"));
  EXPECT_TRUE(exists(config_file()));
  // remove_file does not remove folders: EISDIR (Linux errno 21).
  auto folder_as_file = scope().remove_file({app_ + "/d1"});
  ASSERT_FALSE(folder_as_file.ok());
  EXPECT_EQ(folder_as_file.error(),
            "failed to remove \"" + app_ + "/d1\": Is a directory (os error 21)");
}

// Copies and renames must stay inside the scope: they may run between the fixed folder and the
// application data folder, but neither side may leave the scope.
TEST_P(FsScopeTest, CopiesAndRenamesStayInTheScope) {
  // A mode other than the default, so the check at 427 proves the copy keeps the source mode.
  chmod((app_ + "/a.txt").c_str(), 0604);
  ASSERT_TRUE(scope().copy_file({app_ + "/a.txt"}, {fixed_ + "/copied.txt"}).ok());
  EXPECT_EQ(read_file(fixed_ + "/copied.txt"), "A");
  EXPECT_EQ(mode_of(fixed_ + "/copied.txt"), 0604u);
  // Copying onto an existing file replaces its content: a.txt goes from "A" to "deep".
  ASSERT_TRUE(scope().copy_file({"d1/d2/d3/deep.txt", BaseDir::kAppData}, {app_ + "/a.txt"}).ok());
  EXPECT_EQ(read_file(app_ + "/a.txt"), "deep");
  // A folder as the copy's source fails with EISDIR, and no destination entry is created.
  auto folder = scope().copy_file({app_ + "/d1"}, {app_ + "/d1-copy"});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "failed to copy \"" + app_ + "/d1\": Is a directory (os error 21)");
  EXPECT_FALSE(exists(app_ + "/d1-copy"));

  // The rename's destination is relative to the application data folder, so a file moves from
  // fixed_ into app_/d1.
  ASSERT_TRUE(scope().rename({fixed_ + "/copied.txt"}, {"d1/moved.txt", BaseDir::kAppData}).ok());
  EXPECT_FALSE(exists(fixed_ + "/copied.txt"));
  EXPECT_EQ(read_file(app_ + "/d1/moved.txt"), "A");
  auto gone = scope().rename({app_ + "/none"}, {app_ + "/other"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(),
            "failed to rename \"" + app_ + "/none\": No such file or directory (os error 2)");
}

// allow_file admits that one path only: no sibling, no climb out of it with .. and no listing of
// its folder. allow_folder admits everything below the folder.
TEST_P(FsScopeTest, APickedFileOrFolderWidensTheScopeByThatAlone) {
  const std::string picked = root_ + "/outside/export.json";
  const std::string sibling = root_ + "/outside/secret.txt";
  // Before allow_file the path is refused; the same call succeeds after it.
  EXPECT_EQ(scope().write_file({picked}, "x").error(), refusal_text(picked));
  ASSERT_TRUE(scope().allow_file(picked).ok());
  ASSERT_TRUE(scope().write_file({picked}, "exported").ok());
  EXPECT_EQ(*scope().read_file({picked}), "exported");
  // The sibling in the same folder stays refused after the widening.
  EXPECT_EQ(scope().read_file({sibling}).error(), refusal_text(sibling));
  EXPECT_EQ(scope().read_file({picked + "/../secret.txt"}).error(),
            refusal_text(picked + "/../secret.txt"));
  // Listing the picked file's folder is refused, so picking a file does not reveal its neighbours.
  EXPECT_EQ(scope().read_dir({root_ + "/outside"}).error(), refusal_text(root_ + "/outside"));
  // A link put in the picked file's place does not lead to its neighbours.
  fs::remove(picked);
  // The picked path is replaced by a relative link to the sibling; the read fails with ELOOP
  // (Linux errno 40), which is the error a final link gives when it is not followed.
  fs::create_symlink("secret.txt", picked);
  auto linked = scope().read_file({picked});
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(),
            "failed to read \"" + picked + "\": Too many levels of symbolic links (os error 40)");

  const std::string folder = root_ + "/picked";
  fs::create_directories(folder);
  // The trailing slash on the allowed folder does not stop paths below it from matching.
  ASSERT_TRUE(scope().allow_folder(folder + "/").ok());
  ASSERT_TRUE(scope().mkdir({folder + "/a/b"}, true).ok());
  ASSERT_TRUE(scope().write_file({folder + "/a/b/c.txt"}, "c").ok());
  EXPECT_EQ(read_file(folder + "/a/b/c.txt"), "c");
  EXPECT_EQ(scope().read_file({folder + "/../outside/secret.txt"}).error(),
            refusal_text(folder + "/../outside/secret.txt"));

  // allow_file rejects relative paths, paths with .., the empty string and the root folder.
  for (const std::string bad : {"relative/x", "/a/../b", "", "/"}) {
    EXPECT_FALSE(scope().allow_file(bad).ok()) << bad;
  }
  EXPECT_FALSE(scope().allow_folder("relative").ok());
}

// A scope whose folder is named through a linked path accepts both the linked name and the real
// path of the same file.
TEST_P(FsScopeTest, AFolderReachedThroughALinkedNameIsJudgedByItsRealPathToo) {
  fs::create_symlink(root_ + "/config", root_ + "/config-link");
  // Replaces the scope built in SetUp's absence, so the scope folder is known by its linked name
  // root_/config-link/com.brasko.talvora.
  scope_.emplace(root_ + "/config-link/com.brasko.talvora", fixed_, GetParam());
  EXPECT_EQ(*scope().read_file({root_ + "/config-link/com.brasko.talvora/a.txt"}), "A");
  EXPECT_EQ(*scope().read_file({app_ + "/a.txt"}), "A");
  // A neighbour reached through the same link is not in the scope; only the failure is checked
  // here.
  EXPECT_FALSE(scope().read_file({root_ + "/config-link/Pelmora-x"}).ok());
}

// FsScope::for_user finds its application data folder from the environment that TempHome sets up,
// which here resolves to app_. Its fixed folder is /opt/talvora itself and not fixed_.
TEST_P(FsScopeTest, TheUsersScopeIsTheirApplicationDataFolderAndTheFixedFolder) {
  FsScope user = FsScope::for_user();
  EXPECT_EQ(*user.read_file({"d1/d2/d3/deep.txt", BaseDir::kAppData}), "deep");
  EXPECT_EQ(*user.read_file({app_ + "/a.txt"}), "A");
  // Whether or not this machine has the fixed folder, a path in it is in the scope.
  const auto fixed = user.exists({"/opt/talvora/x/../y"});
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  EXPECT_EQ(user.read_file({"/opt/talvora-x/y"}).error(), refusal_text("/opt/talvora-x/y"));
  EXPECT_EQ(user.read_file({fixed_ + "/f.txt"}).error(), refusal_text(fixed_ + "/f.txt"));

  // With both variables unset, for_user has no application data folder, and a call based on it
  // fails with its own suffix.
  unset("XDG_CONFIG_HOME");
  unset("HOME");
  FsScope homeless = FsScope::for_user();
  EXPECT_EQ(homeless.read_file({"a.txt", BaseDir::kAppData}).error(),
            refusal_text("a.txt") + ": there is no application data folder");
}

// The walk that stands in for openat2 must decide every path as the kernel does.
TEST_P(FsScopeTest, OpeningBelowAFolderFollowsOnlyLinksThatStayBelowIt) {
  // Directory descriptor that open_beneath resolves each case against; every case must stay below
  // it.
  platform::UniqueFd folder(::open(app_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  // From d1, ".." leads back to app_ and so stays below; "d1/up/.." climbs one level more and must
  // fail.
  fs::create_symlink("..", app_ + "/d1/up");
  // Relative from d1, "../../x" leaves app_, so the case must fail with EXDEV.
  fs::create_symlink("../../x", app_ + "/d1/esc");
  // A link to itself: following it must end with ELOOP rather than repeat without end.
  fs::create_symlink("loop", app_ + "/loop");
  // Its target made-by-link does not exist; a read gives ENOENT, while O_CREAT creates the target,
  // checked at 547.
  fs::create_symlink("made-by-link", app_ + "/dangling");
  fs::create_symlink("a.txt", app_ + "/a-link");
  fs::create_symlink("d1", app_ + "/d1-link");
  // Absolute target, so it is refused with EXDEV just as abs-in is.
  fs::create_symlink("/proc/self/cwd", app_ + "/magic");
  // Each case gives the errno expected from open_beneath, 0 meaning success; EXDEV is the errno
  // openat2 returns when RESOLVE_BENEATH would leave the folder. The walk must give the same errno
  // as the kernel in each case.
  const std::tuple<const char*, int, int> cases[] = {
      {"a.txt", O_RDONLY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"d1/../a.txt", O_RDONLY, 0},
      {"d1/d2/..", O_RDONLY | O_DIRECTORY, 0},
      {"in-link/d3/deep.txt", O_RDONLY, 0},
      {"d1/up/a.txt", O_RDONLY, 0},
      {"d1/up/d1/up/in-link/d3", O_PATH | O_DIRECTORY, 0},
      {"d1-link", O_RDONLY | O_DIRECTORY, 0},
      {"a-link", O_PATH | O_NOFOLLOW, 0},
      {"..", O_RDONLY, EXDEV},
      {"../com.brasko.talvora/a.txt", O_RDONLY, EXDEV},
      {"d1/../../x", O_RDONLY, EXDEV},
      {"d1/esc", O_RDONLY, EXDEV},
      {"d1/up/..", O_PATH, EXDEV},
      {"abs-in", O_RDONLY, EXDEV},
      {"magic", O_PATH, EXDEV},
      {"out-link/user-config.json", O_RDONLY, EXDEV},
      {"loop", O_RDONLY, ELOOP},
      {"a-link", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"a-link", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"a-link", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"a.txt/x", O_RDONLY, ENOTDIR},
      {"none", O_RDONLY, ENOENT},
      {"dangling", O_RDONLY, ENOENT},
      {"dangling", O_WRONLY | O_CREAT, 0},
      {"", O_WRONLY | O_CREAT, EISDIR},
  };
  for (const auto& [path, flags, error] : cases) {
    // Opened carries a descriptor and an errno; 0644 is the mode used where a case creates a file.
    Opened opened = open_beneath(folder.get(), path, flags, 0644, GetParam());
    EXPECT_EQ(opened.error, error) << "\"" << path << "\" flags " << flags;
    // A descriptor must be present exactly when the error is 0, so no failure leaks an open
    // descriptor and no success lacks one.
    EXPECT_EQ(opened.fd.get() >= 0, error == 0) << path;
  }
  // Proves the O_CREAT case through the dangling link created the link's target inside app_.
  EXPECT_TRUE(exists(app_ + "/made-by-link"));
}

// Opens the named pipes from the other side now and then until it is told to stop, so that a call
// that waits in an open or a read comes back (with the wrong answer) instead of holding the test.
class PipeRescuer {
 public:
  // thread_ is declared last, so pipes_, mutex_, wake_ and done_ are all built before run() starts
  // on the new thread.
  explicit PipeRescuer(std::vector<std::string> pipes)
      : pipes_(std::move(pipes)), thread_([this] { run(); }) {}
  // done_ is set under the lock and the thread woken, so its wait ends at once; join makes sure
  // the thread has finished before members are destroyed.
  ~PipeRescuer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  // First waits 2000 ms, then 100 ms per round, for at most 600 rounds, about 62 seconds in all.
  // If done_ is set while it waits, it returns at once.
  void run() {
    std::unique_lock lock(mutex_);
    // The lock stays held while the pipes are opened, so the destructor cannot set done_ halfway
    // through a round.
    for (int round = 0; round < 600 && !done_; ++round) {
      if (wake_.wait_for(lock, std::chrono::milliseconds(round == 0 ? 2000 : 100),
                         [this] { return done_; }))
        return;
      for (const std::string& pipe : pipes_) {
        // A FIFO opened O_RDWR on Linux gives both ends at once, so this open does not block, and
        // it releases a call stuck opening the other end.
        const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }

  std::vector<std::string> pipes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Pipes, sockets, devices, folders and files are each refused for calls that do not fit their
// type, with a text naming the type. The PipeRescuer stops a call that blocks on the pipe from
// hanging the test.
TEST_P(FsScopeTest, WhatIsNotAFileIsRefusedWithoutWaitingOnIt) {
  const std::string pipe = app_ + "/pipe";
  const std::string socket_path = app_ + "/socket";
  const std::string device = app_ + "/null";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Binding the socket creates a socket entry at socket_path in app_.
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL; address{} zeroed it, so copying the bytes without
  // the NUL is enough.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct statvfs volume;
  // Device cases run only when mknod succeeds and the file system allows device files; otherwise
  // the cases below are skipped.
  const bool devices = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                       ::statvfs(device.c_str(), &volume) == 0 && !(volume.f_flag & ST_NODEV);
  // Snapshot taken after the special files exist, so the comparison at 653 checks only the calls'
  // effects.
  const auto before = disk();
  const auto text = [](const char* verb, const std::string& path, const char* rest) {
    return std::string("failed to ") + verb + " \"" + path + "\": " + rest;
  };
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    std::string expected;
  };
  // read_file returns content, so outcome turns it into Result<void> to fit the Case table.
  const auto read = [&](const std::string& path) { return outcome(scope().read_file({path})); };
  std::vector<Case> cases = {
      {"read a pipe", [&] { return read(pipe); },
       text("read", pipe, "it is a named pipe, not a file")},
      {"read a pipe as text",
       [&] {
         // With a relative path, the expected error names "pipe" as given, not the resolved path.
         return outcome(scope().open_text_file_to_read({"pipe", BaseDir::kAppData}));
       },
       text("read", "pipe", "it is a named pipe, not a file")},
      {"copy a pipe", [&] { return scope().copy_file({pipe}, {app_ + "/copied"}); },
       text("copy", pipe, "it is a named pipe, not a file")},
      {"append to a pipe nobody reads", [&] { return scope().append_file({pipe}, "x"); },
       text("write", pipe, "it is a named pipe, not a file")},
      {"append to a pipe that someone reads",
       [&]() -> Result<void> {
         // A non-blocking reader holds the pipe open while the append runs, so a write open would
         // not fail for want of a reader; it must still be refused by type.
         platform::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         return scope().append_file({pipe}, "x");
       },
       text("write", pipe, "it is a named pipe, not a file")},
      {"list a pipe", [&] { return outcome(scope().read_dir({pipe})); },
       text("read", pipe, "it is a named pipe, not a folder")},
      {"read a socket", [&] { return read(socket_path); },
       text("read", socket_path, "it is a socket, not a file")},
      {"append to a socket", [&] { return scope().append_file({socket_path}, "x"); },
       text("write", socket_path, "it is a socket, not a file")},
      {"read a folder", [&] { return read(app_ + "/d1"); },
       text("read", app_ + "/d1", "Is a directory (os error 21)")},
      {"list a file", [&] { return outcome(scope().read_dir({app_ + "/a.txt"})); },
       text("read", app_ + "/a.txt", "Not a directory (os error 20)")},
  };
  // Added only when the device could be made, so the table's length depends on the machine.
  if (devices) {
    cases.push_back({"read a device", [&] { return read(device); },
                     text("read", device, "it is a character device, not a file")});
    cases.push_back({"append to a device", [&] { return scope().append_file({device}, "x"); },
                     text("write", device, "it is a character device, not a file")});
  }
  {
    // The rescuer lives only for the loop; its destructor stops and joins the thread before the
    // disk check.
    PipeRescuer rescuer({pipe});
    for (const Case& c : cases) {
      auto result = c.call();
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error(), c.expected) << c.what;
    }
  }
  // No call on a special file created, removed or changed anything; "copy a pipe" left no copy.
  EXPECT_EQ(disk(), before);
  // A file opened the same way reads and appends as ever, waiting on nothing.
  ASSERT_TRUE(scope().append_file({app_ + "/a.txt"}, "B").ok());
  EXPECT_EQ(*scope().read_file({app_ + "/a.txt"}), "AB");
}

// A trailing slash only matches a folder: each call on a file with a slash fails with the error
// text shown, and the disk stays as it was. Folders with a slash work as usual.
TEST_P(FsScopeTest, AFinalSlashNamesOnlyAFolder) {
  const std::string file = app_ + "/a.txt";
  const std::string not_folder = "Not a directory (os error 20)";
  const std::string is_folder = "Is a directory (os error 21)";
  const auto fails = [](const char* verb, const std::string& path, const std::string& why) {
    return std::string("failed to ") + verb + " \"" + path + "\": " + why;
  };
  const auto before = disk();
  // Each row gives the verb used in the error, the call and the whole expected text; the
  // destination side uses "rename to" and "copy to".
  const std::tuple<const char*, std::function<Result<void>()>, std::string> refused[] = {
      {"read", [&] { return outcome(scope().read_file({file + "/"})); },
       fails("read", file + "/", not_folder)},
      {"read as text",
       [&] {
         return outcome(scope().open_text_file_to_read({"a.txt/", BaseDir::kAppData}));
       },
       fails("read", "a.txt/", not_folder)},
      {"read with /.", [&] { return outcome(scope().read_file({file + "/."})); },
       fails("read", file + "/.", not_folder)},
      {"remove", [&] { return scope().remove_file({file + "/"}); },
       fails("remove", file + "/", not_folder)},
      {"remove as a folder", [&] { return scope().remove_dir({file + "/"}, true); },
       fails("remove", file + "/", not_folder)},
      {"rename", [&] { return scope().rename({file + "/"}, {app_ + "/b.txt"}); },
       fails("rename", file + "/", not_folder)},
      {"rename onto", [&] { return scope().rename({app_ + "/d1/d2/d3/deep.txt"}, {file + "/"}); },
       fails("rename to", file + "/", not_folder)},
      {"write", [&] { return scope().write_file({file + "/"}, "x"); },
       fails("write", file + "/", not_folder)},
      {"write a new name", [&] { return scope().write_file({app_ + "/new/"}, "x"); },
       fails("write", app_ + "/new/", is_folder)},
      {"append", [&] { return scope().append_file({file + "/"}, "x"); },
       fails("write", file + "/", is_folder)},
      {"copy from", [&] { return scope().copy_file({file + "/"}, {app_ + "/b.txt"}); },
       fails("copy", file + "/", not_folder)},
      {"copy to", [&] { return scope().copy_file({file}, {app_ + "/b.txt/"}); },
       fails("copy to", app_ + "/b.txt/", is_folder)},
      // A link is not followed by a removal, whatever the slash says.
      {"remove a link", [&] { return scope().remove_file({app_ + "/out-link/"}); },
       fails("remove", app_ + "/out-link/", not_folder)},
      {"list out through a link",
       [&] { return outcome(scope().read_dir({app_ + "/d1/outside-link/"})); },
       refusal_text(app_ + "/d1/outside-link/")},
  };
  // Structured bindings take each row in turn; the first failure stops the test.
  for (const auto& [what, call, expected] : refused) {
    auto result = call();
    ASSERT_FALSE(result.ok()) << what;
    EXPECT_EQ(result.error(), expected) << what;
  }
  // exists answers false for a file named with a slash; it does not report an error.
  EXPECT_FALSE(*scope().exists({file + "/"}));
  EXPECT_EQ(disk(), before);

  // Folders take the slash as before.
  EXPECT_TRUE(*scope().exists({app_ + "/d1/"}));
  ASSERT_TRUE(scope().read_dir({app_ + "/in-link/"}).ok());
  ASSERT_TRUE(scope().mkdir({app_ + "/made/"}, false).ok());
  ASSERT_TRUE(scope().rename({app_ + "/made/"}, {app_ + "/moved/"}).ok());
  ASSERT_TRUE(scope().remove_dir({"moved/", BaseDir::kAppData}, false).ok());
  // Recursive removal of d2 with a slash removes d2 and d3; in-link, which points to it, is left
  // behind and dangles.
  ASSERT_TRUE(scope().remove_dir({app_ + "/d1/d2/"}, true).ok());
  EXPECT_FALSE(exists(app_ + "/d1/d2"));
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
}

// Names of 244, 250 and 255 bytes, 255 being the usual limit for one name on Linux file systems.
// Write, rewrite, copy and append must all work on them; 256 must fail.
TEST_P(FsScopeTest, NamesAsLongAsTheFileSystemTakesAreWrittenAndCopied) {
  for (const size_t length : {244u, 250u, 255u}) {
    const std::string name(length, 'n');
    const std::string path = app_ + "/" + name;
    const std::string copy = app_ + "/d1/" + std::string(length, 'c');
    SCOPED_TRACE(length);
    auto written = scope().write_file({path}, "long");
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_TRUE(scope().write_file({path}, "longer").ok());
    auto copied = scope().copy_file({path}, {copy});
    ASSERT_TRUE(copied.ok()) << copied.error();
    ASSERT_TRUE(scope().append_file({copy}, "!").ok());
    EXPECT_EQ(read_file(path), "longer");
    EXPECT_EQ(read_file(copy), "longer!");
  }
  // Only the fragment is matched, because the message around ENAMETOOLONG's text is not fixed
  // here.
  auto too_long = scope().write_file({app_ + "/" + std::string(256, 'n')}, "x");
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().find("File name too long"), std::string::npos) << too_long.error();
  // No entry under app_ may start with a dot, so no hidden temporary survives a write or a copy of
  // a long name.
  for (const auto& entry : fs::recursive_directory_iterator(app_))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// A 600-level chain made by one recursive mkdir must be removed by one recursive remove_dir, with
// the open-descriptor limit lowered to at most 1024.
TEST_P(FsScopeTest, ATreeThatOneMkdirMadeIsRemovedByOneRemoveDir) {
  // The descriptors a process may hold, as a desktop session sets them.
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit drops, capped at 1024, so an unprivileged process can set it and restore
  // it.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string deep = "top";
  // Trace: "top" plus 600 times "/d" is 3 + 1200 = 1203 characters below app_.
  for (int level = 0; level < 600; ++level) deep += "/d";
  auto made = scope().mkdir({deep, BaseDir::kAppData}, true);
  ASSERT_TRUE(made.ok()) << made.error();
  // Files, links and folders beside the deep chain at several depths.
  std::string at = app_ + "/top";
  // at follows the chain one level per round, so it names the folder of each level.
  for (int level = 0; level < 600; ++level, at += "/d") {
    // Levels 0, 97, 194, 291, 388, 485 and 582 get extra files, folders and an outside link.
    if (level % 97 != 0) continue;
    write_file(at + "/f.txt", "f");
    fs::create_directories(at + "/side/more");
    write_file(at + "/side/more/g.txt", "g");
    fs::create_symlink(root_ + "/outside", at + "/out");
  }
  // The limit is restored before the ASSERT below, because a failing ASSERT leaves the test at
  // once and would keep the low limit for later tests.
  auto removed = scope().remove_dir({"top", BaseDir::kAppData}, true);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(exists(app_ + "/top"));
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
}

// With app_ deleted, no refused call may create it as a side effect; a mkdir that stays inside
// may.
TEST_P(FsScopeTest, ARefusedCallMakesNoScopeFolder) {
  fs::remove_all(app_);
  // Each row escapes the scope folder or names the scope folder or its parent; "write its parent
  // by name" names app_/sub/.., which is app_ itself.
  const std::pair<const char*, std::function<Result<void>()>> refused[] = {
      {"write out through ..", [&] { return scope().write_file({app_ + "/../x.txt"}, "x"); }},
      {"write relative out",
       [&] {
         return scope().write_file({"../x.txt", BaseDir::kAppData}, "x");
       }},
      {"write in and out",
       [&] {
         return scope().write_file({"a/../../x", BaseDir::kAppData}, "x");
       }},
      {"append out", [&] { return scope().append_file({app_ + "/../x.txt"}, "x"); }},
      {"mkdir out", [&] { return scope().mkdir({app_ + "/../made"}, true); }},
      {"copy out", [&] { return scope().copy_file({fixed_ + "/f.txt"}, {app_ + "/../x"}); }},
      {"rename out", [&] { return scope().rename({fixed_ + "/f.txt"}, {app_ + "/../x"}); }},
      {"write the scope folder", [&] { return scope().write_file({app_}, "x"); }},
      {"write its parent by name", [&] { return scope().write_file({app_ + "/sub/.."}, "x"); }},
  };
  for (const auto& [what, call] : refused) {
    auto result = call();
    EXPECT_FALSE(result.ok()) << what;
    EXPECT_FALSE(exists(app_)) << what;
  }
  EXPECT_TRUE(exists(fixed_ + "/f.txt"));
  // "a/../b" goes down and back without leaving the folder, so it passes and creates the folder
  // along with b.
  ASSERT_TRUE(scope().mkdir({"a/../b", BaseDir::kAppData}, true).ok());
  EXPECT_TRUE(exists(app_ + "/b"));
}

// What a read or a write in pieces leaves for the document's next step.
TEST(HandoffsTest, ATokenServesItsOwnWindowOnceAndNotAfterItsTimeOrItsDocument) {
  // now starts at the clock's epoch and only the test moves it, so expiry is decided by the test
  // alone.
  auto now = std::chrono::steady_clock::time_point{};
  // The lambda captures now by reference, so Handoffs sees each change the test makes to it.
  Handoffs<int> handoffs([&] { return now; });
  auto first = handoffs.add(1, 7, "doc-a");
  auto second = handoffs.add(2, 7, "doc-a");
  ASSERT_TRUE(first.ok() && second.ok());
  // Each token is a 64-character string, and two tokens for the same window and document differ.
  EXPECT_EQ(first->size(), 64u);
  EXPECT_NE(*first, *second);
  // take returns the stored value only to the window the token was made for, and only once.
  EXPECT_EQ(handoffs.take(*first, 7), 1);
  EXPECT_EQ(handoffs.take(*first, 7), std::nullopt) << "a token is spent by its first use";
  // Another window's request spends the token too, so that it cannot be tried again.
  EXPECT_EQ(handoffs.take(*second, 8), std::nullopt);
  // The wrong-window attempt above spent the token, so even its own window now gets nothing.
  EXPECT_EQ(handoffs.take(*second, 7), std::nullopt);
  EXPECT_EQ(handoffs.take("", 7), std::nullopt);

  auto late = handoffs.add(3, 7, "doc-a");
  // Trace: a token taken exactly kLifetime after it was made is already expired, so it lives
  // strictly less than kLifetime.
  now += Handoffs<int>::kLifetime;
  EXPECT_EQ(handoffs.take(*late, 7), std::nullopt) << "expired";

  auto gone = handoffs.add(4, 7, "doc-a");
  auto kept = handoffs.add(5, 7, "doc-b");
  auto other_window = handoffs.add(6, 8, "doc-a");
  // drop_document removes only the tokens of window 7 and doc-a; doc-b's token and window 8's
  // token stay.
  handoffs.drop_document(7, "doc-a");
  EXPECT_EQ(handoffs.take(*gone, 7), std::nullopt);
  EXPECT_EQ(handoffs.take(*kept, 7), 5);
  EXPECT_EQ(handoffs.take(*other_window, 8), 6);

  // The earlier tokens were taken, dropped or expired, so all kMaxWaiting adds succeed.
  for (size_t i = 0; i < Handoffs<int>::kMaxWaiting; ++i)
    ASSERT_TRUE(handoffs.add(0, 7, "doc-a").ok());
  // One more than kMaxWaiting fails with the text below.
  auto full = handoffs.add(0, 7, "doc-a");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "too many transfers are under way; try again once they are done");
  now += Handoffs<int>::kLifetime;
  // Moving time on by kLifetime expires all waiting tokens and frees their places.
  EXPECT_TRUE(handoffs.add(0, 7, "doc-a").ok()) << "expired ones make room";
}

// Runs each FsScopeTest with both resolvers, and names the runs "openat2" and "walk".
INSTANTIATE_TEST_SUITE_P(Resolvers, FsScopeTest,
                         ::testing::Values(Resolver::kOpenat2, Resolver::kWalk),
                         [](const auto& info) {
                           return info.param == Resolver::kOpenat2 ? "openat2" : "walk";
                         });

// A kernel whose seccomp filter refuses openat2 with EPERM, as container runtimes install, gets
// the walk, as one without the call does, and a scope on it still keeps links inside.
class ResolverChoiceTest : public talvora::test::TempHome {};

TEST_F(ResolverChoiceTest, AnOpenat2ThatIsRefusedOrMissingFallsBackToTheWalk) {
  // resolver_after_probe takes the errno of the probe: 0 keeps openat2, while ENOSYS and EPERM
  // both pick the walk.
  const std::pair<int, Resolver> probes[] = {
      {0, Resolver::kOpenat2}, {ENOSYS, Resolver::kWalk}, {EPERM, Resolver::kWalk}};
  for (const auto& [error, resolver] : probes)
    EXPECT_EQ(resolver_after_probe(error), resolver) << error;

  const std::string app = root_ + "/app";
  write_file(app + "/in/a.txt", "A");
  write_file(root_ + "/outside/secret.txt", "secret");
  fs::create_symlink("in", app + "/in-link");
  fs::create_symlink("../outside", app + "/out-link");
  // The empty second argument leaves the fixed folder empty, so only app counts as the scope.
  FsScope scope(app, "", resolver_after_probe(EPERM));
  EXPECT_EQ(*scope.read_file({app + "/in-link/a.txt"}), "A");
  // Out through a relative link, and in through a link then back out with "../..", both refused
  // with the plain refusal text.
  for (const std::string& path :
       {app + "/out-link/secret.txt", app + "/in-link/../../outside/secret.txt"}) {
    auto read = scope.read_file({path});
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error(), refusal_text(path));
  }
}

}  // namespace
}  // namespace talvora::shell::services
