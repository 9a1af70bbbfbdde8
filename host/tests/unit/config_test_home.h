// A fresh temporary home for each configuration test: HOME, the XDG folders and APPDATA all point
// into it, so no test ever touches the real user's files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace talvora::test {

// set and unset record each variable's value before its first change, so TearDown restores what
// the process had before the test.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer
    // ending in exactly those six characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "talvora-config-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only home is created. The config, data, cache and appdata folders are left for the code
    // under test to make.
    std::filesystem::create_directory(root_ + "/home");
    set("HOME", root_ + "/home");
    set("XDG_CONFIG_HOME", root_ + "/config");
    set("XDG_DATA_HOME", root_ + "/data");
    set("XDG_CACHE_HOME", root_ + "/cache");
    set("APPDATA", root_ + "/appdata");
  }

  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    // Cleanup errors are ignored, so TearDown cannot fail a test over leftover files.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

  std::string config_folder() const { return root_ + "/appdata/Pelmora"; }
  std::string config_file() const { return config_folder() + "/user-config.json"; }
  std::string key_file() const { return root_ + "/data/com.brasko.talvora/token.key"; }

  // Creates any missing parent folders and truncates the file. Binary mode keeps \r\n and NUL
  // bytes exact.
  static void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static bool exists(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &info) == 0;
  }
  // Returns the permission bits plus setuid, setgid and sticky, or 0 when stat fails. stat follows
  // links.
  static unsigned mode_of(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }
  // Changes whenever the file is replaced, which is how every write lands.
  static ino_t inode_of(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_ino;
  }

  std::string root_;

 private:
  void remember(const std::string& name) {
    // Only the first value is kept, so repeated set calls still restore the original.
    if (saved_.count(name)) return;
    const char* value = getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace talvora::test
