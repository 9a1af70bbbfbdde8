/*
 * Tests the page-serving path. request_path turns a request address into a table key.
 * serve_page_request looks that key up in an AssetTable with fallbacks and writes a diagnostic
 * line to the given stream when the exact key is missing. mime_type_of picks a content type by
 * extension or, failing that, by the leading bytes. The fixed tables basic_assets, single_assets
 * and empty_assets are shared with the table tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/serve.h"

namespace talvora::shell {
const AssetTable& basic_assets();
const AssetTable& single_assets();
const AssetTable& empty_assets();
}  // namespace talvora::shell

namespace {

using talvora::shell::AssetTable;
using talvora::shell::mime_type_of;
using talvora::shell::request_path;
using talvora::shell::serve_page_request;

// The full content type expected for HTML pages.
constexpr char kHtml[] = "text/html; charset=utf-8";
// The UTF-8 bytes of the replacement character.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The address is cut at whichever of ? or # comes first. One leading and one trailing slash are
// then stripped before percent-decoding, so "/%2F" gives "/" and an encoded ? stays in the path.
// An empty result becomes index.html, malformed escapes stay literal, and decoded bytes that are
// not valid UTF-8 become replacement characters.
TEST(RequestPath, CutDecodedAndStripped) {
  const struct {
    const char* address;
    std::string path;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"?x=1", "index.html"},
      {"/masks.json?x=1", "masks.json"},
      {"/masks.json#top", "masks.json"},
      {"/a#b?c", "a"},
      {"/a?b#c", "a"},
      {"/docs/", "docs"},
      {"/docs//", "docs/"},
      {"/docs/?q", "docs"},
      {"chat", "chat"},
      {"/%C3%A9t%C3%A9.txt", "\xc3\xa9t\xc3\xa9.txt"},
      {"/a%20b", "a b"},
      {"/a%2Fb", "a/b"},
      {"/a%3Fb", "a?b"},
      {"/%2F", "/"},
      {"/%zz%4", "%zz%4"},
      {"/%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"/x%E9y", std::string("x") + kReplacement + "y"},
      {"/%F0%9F%98", kReplacement},
      {"/%ED%A0%80", std::string(kReplacement) + kReplacement + kReplacement},
      {"/%C0%AF", std::string(kReplacement) + kReplacement},
      {"/\xff", kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.address), c.path) << c.address;
}

// Turns bytes into a string so that a failed comparison prints readable text.
std::string text_of(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// When the exact key is missing, key.html is tried, then key/index.html, then /index.html, and
// each fallback writes one diagnostic line. /guide shows that .html wins over /guide/index.html,
// and /Index.html shows that lookup is case-sensitive and falls to the index page.
TEST(ServePageRequest, AnswersByTheFallbackRules) {
  const struct {
    const char* address;
    const char* key;
    const char* mime;
    bool diagnostic;
  } cases[] = {
      {"", "/index.html", kHtml, false},
      {"/", "/index.html", kHtml, false},
      {"/masks.json?x=1", "/masks.json", "application/json; charset=utf-8", false},
      {"/masks.json#frag", "/masks.json", "application/json; charset=utf-8", false},
      {"/_next/static/chunks/a.js?v=2", "/_next/static/chunks/a.js",
       "text/javascript; charset=utf-8", false},
      {"/%C3%A9t%C3%A9.txt", "/\xc3\xa9t\xc3\xa9.txt", "text/plain; charset=utf-8", false},
      {"/favicon-16x16.png", "/favicon-16x16.png", "image/png", false},
      {"/about", "/about.html", kHtml, true},
      {"/guide", "/guide.html", kHtml, true},
      {"/docs", "/docs/index.html", kHtml, true},
      {"/docs/", "/docs/index.html", kHtml, true},
      {"/chat", "/index.html", kHtml, true},
      {"/chat/", "/index.html", kHtml, true},
      {"/Index.html", "/index.html", kHtml, true},
  };
  const AssetTable& table = talvora::shell::basic_assets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::ostringstream diagnostics;
    const auto served = serve_page_request(table, c.address, diagnostics);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime_type, c.mime);
    // The body must be the decoded bytes of the key actually served, not of the key asked for.
    EXPECT_EQ(served->body, *table.lookup(c.key));
    const std::string lines = diagnostics.str();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.diagnostic ? 1 : 0) << lines;
  }
}

// Decoded control characters in the missed key are written as hex escapes, so the diagnostic stays
// one line. For example, %0A and %0D print as \x0a and \x0d.
TEST(ServePageRequest, DiagnosticIsOneLineNamingTheMissedKey) {
  std::ostringstream diagnostics;
  ASSERT_TRUE(serve_page_request(talvora::shell::basic_assets(), "/chat", diagnostics));
  EXPECT_EQ(diagnostics.str(), "asset not found: /chat\n");

  std::ostringstream split;
  ASSERT_TRUE(serve_page_request(talvora::shell::basic_assets(), "/a%0Ab%0D", split));
  EXPECT_EQ(split.str(), "asset not found: /a\\x0ab\\x0d\n");
}

// Distinct keys with identical content must each be served under their own key with no diagnostic.
TEST(ServePageRequest, PairsWithIdenticalContentAnswerTheSameBytes) {
  const AssetTable& table = talvora::shell::basic_assets();
  const std::array<std::array<const char*, 2>, 2> pairs = {
      {{"/favicon.ico", "/icon.ico"}, {"/favicon-16x16.png", "/favicon-32x32.png"}}};
  for (const auto& [first, second] : pairs) {
    std::ostringstream diagnostics;
    const auto a = serve_page_request(table, first, diagnostics);
    const auto b = serve_page_request(table, second, diagnostics);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->key, first);
    EXPECT_EQ(b->key, second);
    EXPECT_FALSE(a->body.empty());
    EXPECT_EQ(a->body, b->body);
    EXPECT_EQ(a->mime_type, b->mime_type);
    EXPECT_EQ(diagnostics.str(), "");
  }
  // about.html and index.html must differ, so the fallback test would catch a wrong page being
  // served.
  EXPECT_NE(text_of(table.lookup("/about.html").value()),
            text_of(table.lookup("/index.html").value()));
}

// Without a usable /index.html there is nothing to fall back to, so only exact hits are served.
TEST(ServePageRequest, NothingOnlyWithoutAnIndexPage) {
  std::ostringstream diagnostics;
  const auto script = serve_page_request(talvora::shell::single_assets(), "/only.js", diagnostics);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->key, "/only.js");
  EXPECT_FALSE(serve_page_request(talvora::shell::single_assets(), "/", diagnostics));
  EXPECT_FALSE(serve_page_request(talvora::shell::single_assets(), "/chat", diagnostics));
  EXPECT_FALSE(serve_page_request(talvora::shell::empty_assets(), "", diagnostics));

  // An index page whose stream is damaged is as good as none.
  const std::array<talvora::shell::AssetBucket, 1> buckets{};
  const std::array<talvora::shell::AssetEntry, 1> slots{{{"/index.html", "garbage", 7}}};
  // A table built by hand from one empty bucket and a slot whose stream is not brotli, so lookup
  // fails and the index page counts as absent.
  const AssetTable damaged(0, buckets, slots, {});
  EXPECT_FALSE(serve_page_request(damaged, "/", diagnostics));
}

std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Extensions match case-insensitively and win over content, so robots.txt stays text/plain
// whatever its bytes, and only the final component counts, as /dir.png/blob shows. Without a known
// extension the leading bytes decide, with leading whitespace skipped for HTML and JSON. An
// unclosed brace, plain words or empty content give application/octet-stream.
TEST(MimeType, ByExtensionElseByContent) {
  const struct {
    const char* name;
    std::string content;
    const char* mime;
  } cases[] = {
      {"/index.HTML", "", kHtml},
      {"/x.htm", "", kHtml},
      {"/chunk.mjs", "", "text/javascript; charset=utf-8"},
      {"/a.b/style.css", "", "text/css; charset=utf-8"},
      {"/a.js.map", "{}", "application/json; charset=utf-8"},
      {"/site.webmanifest", "{}", "application/manifest+json; charset=utf-8"},
      {"/robots.txt", "\x89PNG\r\n\x1a\n", "text/plain; charset=utf-8"},
      {"/logo.svg", "<svg/>", "image/svg+xml; charset=utf-8"},
      {"/p.JPEG", "", "image/jpeg"},
      {"/f.woff2", "", "font/woff2"},
      {"/f.ttf", "", "font/ttf"},
      {"/m.wasm", "", "application/wasm"},
      {"/s.mp3", "", "audio/mpeg"},
      {"/v.webm", "", "video/webm"},
      {"/blob", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/blob", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"/blob.unknown", "GIF89a..", "image/gif"},
      {"/blob", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"/blob", std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"/blob", "%PDF-1.7", "application/pdf"},
      {"/blob", std::string("wOFF\0\1", 6), "font/woff"},
      {"/blob", std::string("wOF2\0\1", 6), "font/woff2"},
      {"/blob", "\n  <!DOCTYPE HTML><html></html>", kHtml},
      {"/blob", "<html><body></body></html>", kHtml},
      {"/blob", " {\"a\": 1}\n", "application/json; charset=utf-8"},
      {"/blob", "[1, 2]", "application/json; charset=utf-8"},
      {"/blob", "{ not closed", "application/octet-stream"},
      {"/blob", "plain words", "application/octet-stream"},
      {"/blob", "", "application/octet-stream"},
      {"/dir.png/blob", "text", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_type_of(c.name, bytes(c.content)), c.mime) << c.name << " " << c.content;
  }
}

}  // namespace
