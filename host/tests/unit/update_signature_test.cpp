/*
 * Checks the semantic-version parser and precedence used for updates, along with minisign
 * public-key and signature decoding and verification. Keys and signatures come from
 * testing::WithKeys, whose key and other members sign content. with_line and line_of edit the
 * tool's line-based text to produce malformed inputs. Signatures are decoded from the Base64 of
 * their whole text, then verified both against bytes in memory and against a file descriptor. A
 * separate test shows that legacy signatures are refused even when their Ed25519 part really
 * holds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "minisign_tool.h"
#include "platform/base64.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace talvora::update {
namespace {

using testing::MinisignKey;

TEST(SemanticVersion, Parsing) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leading zeros are refused in numeric parts and in numeric pre-release identifiers, but "0a" is
  // alphanumeric and allowed. A twenty-digit major number is refused, being beyond any 64-bit
  // value.
  const Case cases[] = {{"2.16.1", true},         {"0.0.0", true},
                        {"1.2.3-rc.1+b.5", true}, {"1.2.3-0a", true},
                        {"1.2", false},           {"01.2.3", false},
                        {"1.2.3-01", false},      {"1.2.3.4", false},
                        {"1.2.3-", false},        {"1.2.3+", false},
                        {"v1.2.3", false},        {"1..3", false},
                        {"1.2.3-a..b", false},    {"99999999999999999999.0.0", false}};
  for (const Case& c : cases) EXPECT_EQ(parse_semantic_version(c.text).ok(), c.ok) << c.text;
  auto v = parse_semantic_version("2.16.1-beta.2+exp");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 16u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_EQ(v->pre_release, "beta.2");
  EXPECT_EQ(v->build, "exp");
}

TEST(SemanticVersion, Precedence) {
  // Each ranks below the next: the order of Semantic Versioning's own example, and beyond.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.9.0",       "1.10.0",        "2.16.1-rc.1",
      "2.16.1",      "2.17.0-0",      "2.17.0-99999999999999999999",
      "2.17.0-a",    "2.17.0",        "10.0.0"};
  // The twenty-digit pre-release identifier parses even though a twenty-digit major does not. It
  // must rank above "0" and below "a", because numeric identifiers rank below alphanumeric ones.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semantic_version(ascending[i]);
      auto b = parse_semantic_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // The index order gives the expected sign, so every pair, including each version with
      // itself, is checked in both directions.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_precedence(*a, *b), expected) << ascending[i] << " vs " << ascending[j];
    }
  }
  auto x = parse_semantic_version("2.17.0+linux.1");
  auto y = parse_semantic_version("2.17.0+other");
  // Build metadata after "+" takes no part in precedence.
  EXPECT_EQ(compare_precedence(*x, *y), 0);
}

// Replaces line `index` (from 0) of a minisign text.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
  // getline splits only on "\n", so a "\r" stays inside its line. The result always ends in "\n",
  // and at() throws when index is past the last line.
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Returns line index (counting from 0), read by splitting on newlines.
std::string line_of(const std::string& text, size_t index) {
  std::stringstream in(text);
  std::string l;
  for (size_t i = 0; i <= index; ++i) std::getline(in, l);
  return l;
}

class MinisignTest : public testing::WithKeys {
 protected:
  // Decodes the Base64 of the tool's two-line text through decode_public_key. On failure it
  // reports the error and returns a default key, so the calling test keeps running.
  static PublicKey public_key() {
    auto parsed = decode_public_key(platform::base64_encode(key->public_text()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : PublicKey{};
  }
};

TEST_F(MinisignTest, PublicKeys) {
  const std::string text = key->public_text();
  EXPECT_EQ(platform::base64_encode(text).size(), 152u);
  const std::string second = line_of(text, 1);
  struct Case {
    std::string name, text, error;
  };
  // Cut to 52 Base64 characters, the key line decodes to 39 bytes. Replacing the first three
  // characters changes the leading bytes that name the algorithm, while the length stays right.
  const Case cases[] = {
      {"as the tool writes it", text, ""},
      {"with carriage returns", line_of(text, 0) + "\r\n" + second + "\r\n", ""},
      {"one line", second + "\n", "the public key is not a minisign public key of two lines"},
      {"no comment", "comment: x\n" + second + "\n",
       "the public key is not a minisign public key of two lines"},
      {"not Base64", with_line(text, 1, second.substr(0, 55) + "!"),
       "the public key's second line is not Base64"},
      {"too short", with_line(text, 1, second.substr(0, 52)),
       "the public key has the wrong length"},
      {"another algorithm", with_line(text, 1, "RXg" + second.substr(3)),
       "the public key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_public_key(c.text);
    // An empty expected error means the key must parse.
    EXPECT_EQ(parsed ? "" : parsed.error(), c.error);
  }
  // decode_public_key expects Base64 of the whole text and fails before any line is examined.
  EXPECT_EQ(decode_public_key("not base64!").error(), "the public key is not Base64");
}

TEST_F(MinisignTest, SignaturesOfTheToolHoldAndEveryChangeIsFound) {
  // A 24-byte first line plus 100,000 x bytes, 100,024 bytes in all.
  const std::string content = "the program's new bytes\n" + std::string(100000, 'x');
  const PublicKey pk = public_key();
  {
    const std::string sig = key->sign(content);
    const std::string second = line_of(sig, 1);
    struct Case {
      std::string name, signature, content, error;
    };
    std::string flipped = content;
    // Flips the lowest bit of one byte, so the length stays the same and only the content's digest
    // changes.
    flipped[7] ^= 1;
    // Dropping the last four Base64 characters removes three bytes from the signature line.
    // Cutting the last line to 84 characters leaves at most 63 bytes, one short of an Ed25519
    // signature.
    const Case cases[] = {
        {"as the tool signed it", sig, content, ""},
        {"tampered file", sig, flipped, "the package does not match its signature"},
        {"a byte more", sig, content + "\n", "the package does not match its signature"},
        {"tampered trusted comment", with_line(sig, 2, "trusted comment: talvora test!"), content,
         "the signature's trusted comment has been changed"},
        {"another key", other->sign(content), content,
         "the package was signed with a different key"},
        {"malformed Base64", with_line(sig, 1, "*" + second.substr(1)), content,
         "the signature's second line is not Base64"},
        {"truncated signature line", with_line(sig, 1, second.substr(0, second.size() - 4)),
         content, "the signature has the wrong length"},
        {"truncated global signature", with_line(sig, 3, line_of(sig, 3).substr(0, 84)), content,
         "the signature's last line has the wrong length"},
        {"lines missing", line_of(sig, 0) + "\n" + second + "\n", content,
         "the signature is not a minisign signature of four lines"},
        {"unknown algorithm", with_line(sig, 1, "RXg" + second.substr(3)), content,
         "the signature uses an unknown algorithm"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto parsed = decode_signature(platform::base64_encode(c.signature));
      // Cases whose text fails to decode are judged on that error alone and never reach
      // verification.
      if (!parsed) {
        EXPECT_EQ(parsed.error(), c.error);
        continue;
      }
      auto in_memory = verify(pk, *parsed, c.content);
      EXPECT_EQ(in_memory ? "" : in_memory.error(), c.error);
      // The same from a file, as the updater reads its download.
      char path[] = "/tmp/talvora-signed-XXXXXX";
      // mkstemp replaces the XXXXXX and creates a new file, which is unlinked after each case.
      const int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, c.content.data(), c.content.size()), ssize_t(c.content.size()));
      // The file path must give the same verdict and message as the in-memory path for every case.
      auto from_file = verify_file(pk, *parsed, fd);
      EXPECT_EQ(from_file ? "" : from_file.error(), c.error);
      close(fd);
      unlink(path);
    }
  }
  // Text that is not Base64 is refused before any line is read.
  EXPECT_EQ(decode_signature("@@@@").error(), "the signature is not Base64");
}

// The global signature leaves the algorithm bytes out, so "ED" changed to "Ed" turns a genuine
// signature into a legacy one that holds for the 64 bytes of the file's digest.
TEST_F(MinisignTest, LegacySignaturesAreRefusedHoweverTheyWereMade) {
  const std::string content = "the program's new bytes\n";
  const std::string genuine = key->sign(content);
  // The decoded line holds two algorithm bytes, then eight key-id bytes, then the 64-byte Ed25519
  // signature; that layout is why the check below starts at offset 10.
  std::string bytes = *platform::base64_decode(line_of(genuine, 1));
  ASSERT_EQ(bytes.substr(0, 2), "ED");
  bytes[1] = 'd';
  const std::string substituted = with_line(genuine, 1, platform::base64_encode(bytes));
  // BLAKE2b with its largest output, 64 bytes, and no key.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size(), nullptr, 0);
  // Proves the substituted signature is a real Ed25519 signature over the digest, so only its
  // algorithm bytes can get it refused.
  ASSERT_EQ(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(bytes.data() + 10),
                                        digest, sizeof digest, public_key().key.data()),
            0);
  const std::string refused =
      "the signature is a legacy minisign signature, which is refused: only prehashed "
      "signatures (minisign -S without -l) are accepted";
  // Both the substituted signature and one the tool makes with its second argument true must give
  // the same refusal, already at decoding.
  for (const auto& sig : {substituted, key->sign(content, true)}) {
    auto parsed = decode_signature(platform::base64_encode(sig));
    EXPECT_EQ(parsed ? "" : parsed.error(), refused);
  }
}

}  // namespace
}  // namespace talvora::update
