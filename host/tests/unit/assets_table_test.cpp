/*
 * Tests AssetTable, a table of brotli-compressed files looked up by key. Each fixture's keys and
 * decoded bytes are compared with the files in its source folder, and absent or near-miss keys
 * must fail. script_hashes must list one quoted sha256 value per script in key order. A stream
 * that does not decode to its recorded length counts as absent, and a final test runs lookups from
 * eight threads at once.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/assets.h"

namespace talvora::shell {
const AssetTable& basic_assets();
const AssetTable& single_assets();
const AssetTable& empty_assets();
const AssetTable& many_assets();
}  // namespace talvora::shell

namespace {

namespace fs = std::filesystem;
using talvora::shell::AssetBucket;
using talvora::shell::AssetEntry;
using talvora::shell::AssetTable;

// Reads the whole file in binary mode, so the bytes are compared exactly as they sit on disk.
std::vector<uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  return {text.begin(), text.end()};
}

// Every regular file below `folder` by the key it must have.
std::map<std::string, std::vector<uint8_t>> files_below(const fs::path& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      // The key is the path relative to the folder with forward slashes and a leading slash. For
      // example, docs/index.html under the folder becomes /docs/index.html.
      files["/" + entry.path().lexically_relative(folder).generic_string()] =
          bytes_of(entry.path());
    }
  }
  return files;
}

TEST(AssetTable, KeysArePathsBelowTheFolderWithALeadingSlash) {
  // Keys come back in byte order, so /_next sorts before the lowercase names ('_' is 0x5F) and the
  // UTF-8 name sorts last.
  const std::vector<std::string_view> expected = {
      "/_next/static/chunks/a.js",
      "/about.html",
      "/docs/index.html",
      "/empty.txt",
      "/favicon-16x16.png",
      "/favicon-32x32.png",
      "/favicon.ico",
      "/guide.html",
      "/guide/index.html",
      "/icon.ico",
      "/index.html",
      "/masks.json",
      "/serviceWorker.js",
      "/\xc3\xa9t\xc3\xa9.txt",
  };
  EXPECT_EQ(talvora::shell::basic_assets().keys(), expected);
  EXPECT_EQ(talvora::shell::basic_assets().size(), expected.size());
}

// The many-file table has about four keys to a hash bucket, so its buckets are shared and every
// lookup there depends on the displacements.
TEST(AssetTable, EveryFileRoundTripsByteForByte) {
  const struct {
    const AssetTable& table;
    fs::path folder;
  } cases[] = {
      {talvora::shell::basic_assets(), fs::path(TALVORA_TEST_DATA_DIR) / "frontend-basic"},
      {talvora::shell::single_assets(), fs::path(TALVORA_TEST_DATA_DIR) / "frontend-single"},
      {talvora::shell::many_assets(), fs::path(ASSETS_GENERATED_DIR) / "frontend-many"},
      {talvora::shell::embedded_assets(), fs::path(TALVORA_FRONTEND_DIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const auto files = files_below(c.folder);
    ASSERT_FALSE(files.empty());
    // Equal counts plus a match for every file show that the table has no extra entries.
    EXPECT_EQ(c.table.size(), files.size());
    for (const auto& [key, bytes] : files) {
      SCOPED_TRACE(key);
      const auto found = c.table.lookup(key);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, bytes);
    }
  }
  // The generated table must hold all 300 files.
  EXPECT_EQ(talvora::shell::many_assets().size(), 300u);
}

TEST(AssetTable, AbsentKeysAreNotFound) {
  const auto& basic = talvora::shell::basic_assets();
  for (std::string_view key :
       {"", "/", "index.html", "/Index.html", "/index.htm", "/index.html/", "/index.html ", "/docs",
        "/docs/", "//index.html", "/e\xcc\x81t\xc3\xa9.txt"}) {
    EXPECT_FALSE(basic.lookup(key).has_value()) << key;
  }
  // Keys close to the generated names, with a shortened extension or a changed case, must also
  // miss.
  for (std::string_view key : {"/k0.txt", "/k301.txt", "/k1.tx", "/K1.txt"}) {
    EXPECT_FALSE(talvora::shell::many_assets().lookup(key).has_value()) << key;
  }
}

TEST(AssetTable, EmptyFileIsFoundWithNoBytes) {
  // An empty file is still found, as an empty byte vector and not as absent.
  const auto found = talvora::shell::basic_assets().lookup("/empty.txt");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST(AssetTable, TablesOfOneAndOfNoEntries) {
  const auto& single = talvora::shell::single_assets();
  EXPECT_EQ(single.size(), 1u);
  EXPECT_EQ(single.keys(), std::vector<std::string_view>{"/only.js"});
  EXPECT_TRUE(single.lookup("/only.js").has_value());
  EXPECT_FALSE(single.lookup("/index.html").has_value());
  EXPECT_FALSE(single.lookup("").has_value());

  const auto& empty = talvora::shell::empty_assets();
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.keys().empty());
  EXPECT_TRUE(empty.script_hashes().empty());
  EXPECT_FALSE(empty.lookup("/index.html").has_value());
  EXPECT_FALSE(empty.lookup("").has_value());
}

// Expected values from `openssl dgst -sha256 -binary FILE | base64` over the test files.
TEST(AssetTable, ScriptHashesCoverEveryScriptInKeyOrder) {
  // Each entry takes the quoted sha256- form: 1 quote, 7 prefix characters, 44 Base64 characters
  // and 1 quote make 53.
  const std::vector<std::string_view> basic = {
      "'sha256-2bKtGHeyLBLE7JNH8N786hcSb7bANZhjGhpIORT1VRU='",  // /_next/static/chunks/a.js
      "'sha256-M/1/q1tKZiNgYJo2liZEpXO5Ijd4K0qJDSzeLigNKC0='",  // /serviceWorker.js
  };
  const auto hashes = talvora::shell::basic_assets().script_hashes();
  EXPECT_EQ(std::vector<std::string_view>(hashes.begin(), hashes.end()), basic);
  for (std::string_view hash : hashes) EXPECT_EQ(hash.size(), 53u);

  const auto single = talvora::shell::single_assets().script_hashes();
  EXPECT_EQ(std::vector<std::string_view>(single.begin(), single.end()),
            std::vector<std::string_view>{"'sha256-6JLbmTAmbXNVnLpain3G0H6rFrMGXkf79Lb/gbRcuM4='"});
}

// Compresses at quality 5 with a 22-bit window into a buffer of the worst-case size.
// BrotliEncoderCompress lowers size to the bytes it wrote.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetTable, StreamThatDoesNotDecodeToItsRecordedLengthCountsAsAbsent) {
  const std::string text = "<!doctype html><p>page</p>";
  const std::string good = brotli(text);
  // lookup must decode the whole stream to exactly the recorded length with no bytes left over. A
  // size off by one either way, a truncated stream, trailing bytes or an empty stream all make it
  // return nothing.
  const struct {
    const char* name;
    std::string stream;
    uint64_t size;
    bool found;
  } cases[] = {
      {"intact", good, text.size(), true},
      {"not brotli", "this is not a brotli stream", text.size(), false},
      {"truncated", good.substr(0, good.size() - 2), text.size(), false},
      {"trailing bytes", good + "xx", text.size(), false},
      {"longer than recorded", good, text.size() - 1, false},
      {"shorter than recorded", good, text.size() + 1, false},
      {"empty stream", "", 0, false},
  };
  const std::array<AssetBucket, 1> buckets{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<AssetEntry, 1> slots{{{"/index.html", c.stream, c.size}}};
    const AssetTable table(7, buckets, slots, {});
    // find still returns the entry, so only lookup's decoding decides whether the key counts as
    // absent.
    ASSERT_NE(table.find("/index.html"), nullptr);
    const auto found = table.lookup("/index.html");
    ASSERT_EQ(found.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(std::string(found->begin(), found->end()), text);
    }
  }
}

TEST(AssetTable, ConcurrentLookupsEachGetTheirOwnBytes) {
  const auto& table = talvora::shell::many_assets();
  const auto keys = table.keys();
  std::vector<std::vector<uint8_t>> expected;
  // The expected bytes are taken on one thread before the concurrent run starts.
  for (std::string_view key : keys) expected.push_back(*table.lookup(key));

  // Each thread writes only its own counter, so the counts need no locking.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) {
          // Each thread starts 37 keys further along, so threads ask for different keys at the
          // same moment. For example, thread 2 begins at key 74.
          const auto found = table.lookup(keys[(i + t * 37) % keys.size()]);
          if (!found || *found != expected[(i + t * 37) % keys.size()]) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
