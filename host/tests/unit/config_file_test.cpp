// The configuration file: its place, the strict reader and the exact written bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "config_test_home.h"
#include "main/user_config_file.h"

namespace talvora::app {
namespace {

using nlohmann::json;
using test::TempHome;

class ConfigPath : public TempHome {};

// The lookup order tested here is APPDATA, then XDG_CONFIG_HOME, then HOME/.config. Each later
// step first removes the variable that won the step before.
TEST_F(ConfigPath, PrefersAppdataThenTheRoamingFolderAndCreatesThePrivateFolder) {
  auto path = user_config_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, config_file());
  // Finding the path creates the folder, and that folder must be owner-only (0700). The file
  // itself is not created.
  EXPECT_EQ(mode_of(config_folder()), 0700u);
  EXPECT_FALSE(exists(config_file()));

  set("APPDATA", root_ + "/appdata/");  // a trailing separator is not doubled
  EXPECT_EQ(*user_config_path(), config_file());

  unset("APPDATA");
  EXPECT_EQ(*user_config_path(), root_ + "/config/Pelmora/user-config.json");
  // With neither APPDATA nor XDG_CONFIG_HOME set, the fallback is HOME plus .config. The folder is
  // created there too, which the is_directory check confirms.
  unset("XDG_CONFIG_HOME");
  EXPECT_EQ(*user_config_path(), root_ + "/home/.config/Pelmora/user-config.json");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/home/.config/Pelmora"));
}

// The missing-variable case and the not-text case both give the same message naming APPDATA, even
// when the XDG variables and HOME were also unset.
TEST_F(ConfigPath, FailsWithoutAnyFolderOrWithAFolderNameThatIsNotText) {
  unset("APPDATA");
  unset("XDG_CONFIG_HOME");
  unset("HOME");
  auto none = user_config_path();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "APPDATA env var not found");

  set("APPDATA", root_ + "/\xff");
  auto not_text = user_config_path();
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error(), "APPDATA env var not found");
  // The name must be rejected before any folder is made. exists uses lstat, so even a dangling
  // link at that place would count.
  EXPECT_FALSE(exists(root_ + "/\xff"));
}

// The 0700 mode of the first test is expected only for a folder the call creates itself. An
// existing 0755 folder keeps its mode.
TEST_F(ConfigPath, LeavesTheModeOfAnExistingFolderAlone) {
  std::filesystem::create_directories(config_folder());
  chmod(config_folder().c_str(), 0755);
  ASSERT_TRUE(user_config_path().ok());
  EXPECT_EQ(mode_of(config_folder()), 0755u);
}

// Errors carry the system's text and errno in the form "text (os error N)". A plain file holding
// the folder's name gives 17 (File exists), and a path running through a file gives 20 (Not a
// directory).
TEST_F(ConfigPath, ReportsTheSystemsCauseWhenTheFolderCannotBeMade) {
  write_file(config_folder(), "not a folder");
  auto blocked = user_config_path();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Failed to create config dir: File exists (os error 17)");

  // An empty regular file in the middle of the APPDATA path makes the folder impossible to create
  // below it.
  write_file(root_ + "/plain-file", "");
  set("APPDATA", root_ + "/plain-file/deeper");
  auto under_file = user_config_path();
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), "Failed to create config dir: Not a directory (os error 20)");
}

class ConfigRead : public TempHome {};

// Example: nested(3) is {"a":[[]]}. The object is level 1 and the two arrays make levels 2 and 3.
// The result has 2*levels+4 characters, and levels must be at least 1 because levels - 1 becomes a
// string length.
std::string nested(int levels) {
  // One object holding arrays, `levels` levels in all.
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The cases cover empty and whitespace-only input, a byte-order mark, bad UTF-8, top-level values
// that are not objects, duplicate keys, characters JSON forbids, trailing content, number overflow
// and the nesting limit.
TEST_F(ConfigRead, TableOfTexts) {
  const std::string bom = "\xEF\xBB\xBF";
  // An empty error string selects the success branch. So each success case must leave error empty,
  // and each failure case must give the whole non-empty message.
  struct Case {
    std::string text;
    json expected;      // when the read succeeds
    std::string error;  // otherwise the whole message
  };
  const std::string eof =
      "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
      "input; expected '[', '{', or a literal";
  // Worked numbers: the UTF-8 offsets are 6 because {"a":" is six bytes, so the bad byte is the
  // first one of the value. Any top-level value that is not an object, even an array holding one,
  // reads as an empty object. For duplicate keys the last one wins. In nested(128), {"a": is five
  // characters, so the 127th '[' (the 128th level) sits at column 132. With the key "[[" the
  // prefix is six characters, giving column 133.
  const Case cases[] = {
      {"", {}, "Invalid config JSON: " + eof},
      {" \t\r\n",
       {},
       "Invalid config JSON: parse error at line 2, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {bom + "{}",
       {},
       "Invalid config JSON: parse error at line 1, column 1: a byte-order mark is "
       "not allowed"},
      {"{\"a\":\"\xff\"}", {}, "Failed to read config: invalid UTF-8 at byte offset 6"},
      {"{\"a\":\"\xC0\x80\"}", {}, "Failed to read config: invalid UTF-8 at byte offset 6"},
      {"{\"a\":\"\xED\xA0\x80\"}", {}, "Failed to read config: invalid UTF-8 at byte offset 6"},
      {"{\"a\":\"\xE2\x82",
       {},
       "Failed to read config: incomplete UTF-8 character at byte offset 6"},
      {"{}", json::object(), ""},
      {"null", json::object(), ""},
      {"5", json::object(), ""},
      {"\"text\"", json::object(), ""},
      {"true", json::object(), ""},
      {"false", json::object(), ""},
      {"[{\"a\":1}]", json::object(), ""},
      {" \t\r\n{\"a\":1}\r\n\t ", json{{"a", 1}}, ""},
      {"{\"a\":1,\"b\":{\"c\":2},\"a\":3}", json{{"a", 3}, {"b", {{"c", 2}}}}, ""},
      {"{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\\u00e9\"}", json{{"\xC3\xA9", "\xF0\x9F\x98\x80\xC3\xA9"}},
       ""},
      {"\f{}",
       {},
       "Invalid config JSON: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<U+000C>'"},
      {"{\"a\":1,}",
       {},
       "Invalid config JSON: parse error at line 1, column 8: syntax error while "
       "parsing object key - unexpected '}'; expected string literal"},
      {"{} x",
       {},
       "Invalid config JSON: parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; last read: '{} x'; expected end of input"},
      {"/**/{}",
       {},
       "Invalid config JSON: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '/'"},
      {"{\n  \"a\": tru\n}",
       {},
       "Invalid config JSON: parse error at line 2, column 11: syntax "
       "error while parsing value - invalid literal; last read: "
       "'\"a\": tru<U+000A>'"},
      {std::string("{}\0garbage", 10),
       {},
       "Invalid config JSON: parse error at line 1, column 3: a NUL character is not allowed"},
      {std::string("{\"a\":1}\n \0 x", 12),
       {},
       "Invalid config JSON: parse error at line 2, column 2: a NUL character is not allowed"},
      {"{\"a\":1e400}",
       {},
       "Invalid config JSON: parse error at line 1, column 10: number "
       "overflow parsing '1e400'"},
      {nested(127), json::parse(nested(127)), ""},
      {nested(128),
       {},
       "Invalid config JSON: parse error at line 1, column 132: arrays and "
       "objects nest deeper than 127 levels"},
      // Brackets inside strings do not count, neither for the limit nor for the position.
      {"{\"[[\":" + std::string(127, '[') + std::string(127, ']') + "}",
       {},
       "Invalid config JSON: parse error at line 1, column 133: arrays and objects nest deeper "
       "than 127 levels"},
      {"[\"" + std::string(300, '[') + "\"]", json::object(), ""},
  };
  auto path = user_config_path();
  ASSERT_TRUE(path.ok());
  // The same path is rewritten for every case. write_file truncates, so no case sees bytes left
  // over from the one before.
  for (const Case& c : cases) {
    write_file(*path, c.text);
    auto read = read_config_object(*path);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.text << " -> " << read.error();
      EXPECT_EQ(*read, c.expected) << c.text;
    } else {
      // An unexpected success dumps the object that was read into the failure message.
      ASSERT_FALSE(read.ok()) << c.text << " -> " << read->dump();
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
    EXPECT_EQ(read_file(*path), c.text) << "a read never changes the file";
  }
}

// A missing file and a dangling symlink both read as an empty object and create nothing. A
// directory at the file's path makes both reading and writing fail with error 21.
TEST_F(ConfigRead, AMissingFileIsAnEmptyObjectAndAFolderInItsPlaceIsUnreadable) {
  auto path = user_config_path();
  ASSERT_TRUE(path.ok());
  auto missing = read_config_object(*path);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, json::object());
  EXPECT_TRUE(std::filesystem::is_empty(config_folder())) << "nothing is created";

  auto broken_link = config_folder() + "/dangling";
  ASSERT_EQ(symlink("nowhere", broken_link.c_str()), 0);
  // The link's target does not exist, so this is read like a missing file and not reported as an
  // error.
  EXPECT_EQ(*read_config_object(broken_link), json::object());

  std::filesystem::create_directory(*path);
  auto folder = read_config_object(*path);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Failed to read config: Is a directory (os error 21)");
  auto write = write_config_object(*path, json::object());
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "Failed to write config: Is a directory (os error 21)");
  // The failed write must leave nothing inside the directory standing in the file's place, not
  // even a temporary or partial file.
  EXPECT_TRUE(std::filesystem::is_empty(config_folder() + "/user-config.json"));
}

class ConfigWrite : public TempHome {};

TEST_F(ConfigWrite, ExactBytes) {
  struct Case {
    json object;
    std::string bytes;
  };
  const Case cases[] = {
      {json::object(), "{}"},
      {json{{"serverurl", ""}, {"loginToken", ""}},
       "{\n  \"loginToken\": \"\",\n  \"serverurl\": \"\"\n}"},
      {json{{"k", "\"\\\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
       "{\n  \"k\": \"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98"
       "\x80\"\n}"},
      {json{{std::string("nul\0", 4), std::string("\0", 1)}},
       "{\n  \"nul\\u0000\": \"\\u0000\"\n}"},
      {json{{"serverurl", 1},
            {"loginToken", 2},
            {"log", 3},
            {"loginTokenX", 4},
            {"Zed", 5},
            {"\xC3\xA9", 6},
            {"z", 7}},
       "{\n  \"Zed\": 5,\n  \"log\": 3,\n  \"loginToken\": 2,\n  \"loginTokenX\": 4,\n"
       "  \"serverurl\": 1,\n  \"z\": 7,\n  \"\xC3\xA9\": 6\n}"},
      {json{{"a", {1, {{"b", nullptr}, {"c", false}}, json::array(), json::object()}},
            {"d", {{"e", true}, {"f", -12}}}},
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null,\n      \"c\": false\n    },\n    [],\n"
       "    {}\n  ],\n  \"d\": {\n    \"e\": true,\n    \"f\": -12\n  }\n}"},
  };
  auto path = user_config_path();
  ASSERT_TRUE(path.ok());
  for (const Case& c : cases) {
    ASSERT_TRUE(write_config_object(*path, c.object).ok());
    EXPECT_EQ(read_file(*path), c.bytes);
    // Each written file must also read back to the same object, so the exact output is valid input
    // for the reader.
    EXPECT_EQ(*read_config_object(*path), c.object);
  }
  // The 41 bytes are the two members with their indentation and newlines, ending at the closing
  // brace. The count rules out a trailing newline or any added prefix.
  EXPECT_EQ(cases[1].bytes.size(), 41u);
}

// The values probe negative zero, the smallest subnormal double, the int64 minimum, the uint64
// maximum and one past it, a long decimal and an uppercase exponent. After a write and a re-read,
// each must match in value, in json type and, for floats, in sign bit.
TEST_F(ConfigWrite, NumbersReadBackToTheSameValue) {
  auto path = user_config_path();
  ASSERT_TRUE(path.ok());
  const std::string text =
      "{\"n\":[0.1,-0.0,1.5e300,5e-324,1.0,-9223372036854775808,18446744073709551615,"
      "18446744073709551616,123456789.123456789,2.5E-3]}";
  write_file(*path, text);
  auto first = read_config_object(*path);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(write_config_object(*path, *first).ok());
  auto second = read_config_object(*path);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_EQ(second->at("n").size(), first->at("n").size());
  for (size_t i = 0; i < first->at("n").size(); ++i) {
    const json& a = first->at("n")[i];
    const json& b = second->at("n")[i];
    EXPECT_EQ(a, b) << i;
    // EXPECT_EQ alone would pass 1.0 against 1 and -0.0 against 0.0, because json compares numbers
    // across types and IEEE zeros compare equal. The type and signbit checks catch both.
    EXPECT_EQ(a.type(), b.type()) << i;
    if (a.is_number_float()) {
      EXPECT_EQ(std::signbit(a.get<double>()), std::signbit(b.get<double>())) << i;
    }
  }
}

// The write replaces a 0644 file and leaves a 0600 one, with no temporary file left in the folder.
// A value that cannot be serialized fails before anything on disk changes.
TEST_F(ConfigWrite, LeavesOnlyAPrivateFileAndNeverHalfOfOne) {
  auto path = user_config_path();
  ASSERT_TRUE(path.ok());
  write_file(*path, "{\"old\":true}");
  chmod(path->c_str(), 0644);
  ASSERT_TRUE(write_config_object(*path, json{{"new", 1}}).ok());
  EXPECT_EQ(mode_of(*path), 0600u);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(config_folder())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "user-config.json");
  }
  EXPECT_EQ(entries, 1u) << "no temporary file stays behind";

  // A string that is not text cannot be written; the old content stays.
  auto bad = write_config_object(*path, json{{"x", "\xff"}});
  ASSERT_FALSE(bad.ok());
  // Index 0 counts from the start of the offending string value, not from the start of the file.
  EXPECT_EQ(bad.error(), "Failed to serialize config: invalid UTF-8 byte at index 0: 0xFF");
  // The previous content is intact byte for byte: two-space indent and no trailing newline.
  EXPECT_EQ(read_file(*path), "{\n  \"new\": 1\n}");
}

}  // namespace
}  // namespace talvora::app
