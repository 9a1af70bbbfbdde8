// Key pairs and signatures made by the real minisign tool, in a temporary folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace talvora::update::testing {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class MinisignKey {
 public:
  MinisignKey() {
    std::string pattern = std::filesystem::temp_directory_path() / "talvora-minisign-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = pattern;
    run("minisign -G -W -p " + dir_ + "/key.pub -s " + dir_ + "/key.sec");
    public_text_ = read_bytes(dir_ + "/key.pub");
  }
  ~MinisignKey() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;

  // The public key file's two lines.
  const std::string& public_text() const { return public_text_; }

  // The ".minisig" text for `content`: prehashed (the tool's default) or legacy.
  std::string sign(const std::string& content, bool legacy = false,
                   const std::string& trusted_comment = "talvora test") const {
    const std::string file = dir_ + "/signed";
    write_bytes(file, content);
    sign_file(file, legacy, trusted_comment);
    return read_bytes(file + ".minisig");
  }

  // Writes `path`.minisig beside the file.
  void sign_file(const std::string& path, bool legacy = false,
                 const std::string& trusted_comment = "talvora test") const {
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + dir_ + "/key.sec -t '" +
        trusted_comment + "' -x " + path + ".minisig -m " + path);
  }

 private:
  static void run(const std::string& command) {
    const std::string quiet = command + " </dev/null >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string dir_;
  std::string public_text_;
};

// A test suite with two key pairs, made once for the suite.
class WithKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new MinisignKey();
    other = new MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key;
    delete other;
    key = other = nullptr;
  }

  static inline MinisignKey* key = nullptr;
  static inline MinisignKey* other = nullptr;
};

}  // namespace talvora::update::testing
