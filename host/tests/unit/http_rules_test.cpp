/*
 * Checks the HTTP method parser, the header name and value parsers and insert_header against
 * tables of accepted and refused inputs, each compared with the exact error text. A parsed method
 * keeps its spelling in name(), and only upper-case standard names get their own kind. Header
 * names come back in lower case, and values come back unchanged. The last test checks lossy_utf8
 * and shows that HeaderField::text() gives the same replacement for a byte that is not UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/http_headers.h"
#include "net/http_method.h"
#include "platform/utf8.h"

namespace talvora::net {
namespace {

using Kind = Method::Kind;

TEST(HttpMethod, StandardOwnAndInvalid) {
  // When ok is false the parse must fail, and kind is never looked at.
  struct Case {
    std::string text;
    bool ok;
    Kind kind;
  };
  // Valid rows include every punctuation character a token may hold. Invalid rows cover the empty
  // text, space, newline, separators, bytes above ASCII and an embedded NUL. The NUL row uses the
  // length constructor because a plain literal would end at the NUL.
  const Case cases[] = {
      {"GET", true, Kind::kGet},
      {"POST", true, Kind::kPost},
      {"PUT", true, Kind::kPut},
      {"DELETE", true, Kind::kDelete},
      {"HEAD", true, Kind::kHead},
      {"OPTIONS", true, Kind::kOptions},
      {"CONNECT", true, Kind::kConnect},
      {"PATCH", true, Kind::kPatch},
      {"TRACE", true, Kind::kTrace},
      {"get", true, Kind::kOther},
      {"post", true, Kind::kOther},
      {"Post", true, Kind::kOther},
      {"PROPFIND", true, Kind::kOther},
      {"M-SEARCH", true, Kind::kOther},
      {"!*+-.^_`|~09azAZ", true, Kind::kOther},
      {"", false, Kind::kOther},
      {"GE T", false, Kind::kOther},
      {"GET\n", false, Kind::kOther},
      {"A\"", false, Kind::kOther},
      {"A#", false, Kind::kOther},
      {"A'", false, Kind::kOther},
      {"A(", false, Kind::kOther},
      {"A,", false, Kind::kOther},
      {"A/", false, Kind::kOther},
      {"A:", false, Kind::kOther},
      {"\xC3\xA9", false, Kind::kOther},
      {std::string("A\0B", 3), false, Kind::kOther},
  };
  for (const auto& c : cases) {
    // Prints the method text with any failing assertion in this pass of the loop.
    SCOPED_TRACE(c.text);
    auto m = Method::parse(c.text);
    // ASSERT ends the test on a mismatch, so m->kind() below is never reached for a result that
    // holds an error.
    ASSERT_EQ(m.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(m.error(), "invalid HTTP method");
      continue;
    }
    EXPECT_EQ(m->kind(), c.kind);
    EXPECT_EQ(m->name(), c.text);
    // Only POST, PUT and PATCH carry a body, so a lower-case "post" (kind kOther) does not.
    EXPECT_EQ(m->carries_body(),
              c.kind == Kind::kPost || c.kind == Kind::kPut || c.kind == Kind::kPatch);
  }
}

TEST(HttpHeaders, Names) {
  // 65535 characters is the longest name accepted; the 65536-character name in the invalid list is
  // refused.
  const std::pair<std::string, std::string> valid[] = {
      {"Content-Type", "content-type"},
      {"X-ABC", "x-abc"},
      {"!\"#$%&'*+-.^_`|~09azAZ", "!\"#$%&'*+-.^_`|~09azaz"},
      {std::string(65535, 'A'), std::string(65535, 'a')},
  };
  for (const auto& [in, out] : valid) {
    auto n = parse_header_name(in);
    // substr(0, 40) keeps the 65535-character name out of the failure message.
    ASSERT_TRUE(n.ok()) << in.substr(0, 40);
    EXPECT_EQ(*n, out);
  }
  const std::string invalid[] = {"",         std::string(65536, 'a'),
                                 "a b",      "a:b",
                                 "a(",       "a,",
                                 "a/",       "a;",
                                 "a=",       "a@",
                                 "a[",       "a{",
                                 "\xC3\xA9", "a\x7F",
                                 "a\t"};
  for (const auto& in : invalid) {
    auto n = parse_header_name(in);
    ASSERT_FALSE(n.ok()) << in.substr(0, 40);
    EXPECT_EQ(n.error(), "invalid HTTP header name");
  }
}

TEST(HttpHeaders, Values) {
  // Empty text, spaces, a tab and bytes that are not UTF-8 all pass unchanged, while every control
  // character other than tab, and DEL, is refused below.
  for (std::string in : {"", " ", "a\tb", "\xC3\xA9t\xC3\xA9", "\xFF", "~ !@#"}) {
    auto v = parse_header_value(in);
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(*v, in);
  }
  // std::string(1, '\0') is needed because a literal holding only a NUL would read as empty.
  for (std::string in :
       {std::string(1, '\0'), std::string("\x01"), std::string("\x08"), std::string("a\nb"),
        std::string("a\rb"), std::string("\x1F"), std::string("\x7F")}) {
    auto v = parse_header_value(in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "invalid HTTP header value");
  }
}

TEST(HttpHeaders, LaterDuplicateReplacesAndFailureChangesNothing) {
  HeaderMap map;
  ASSERT_TRUE(insert_header(map, "Accept", "text/plain").ok());
  // A later name that differs only in case replaces the earlier value instead of adding a second
  // entry.
  ASSERT_TRUE(insert_header(map, "accept", "*/*").ok());
  ASSERT_TRUE(insert_header(map, "X-Empty", "").ok());
  EXPECT_EQ(map, (HeaderMap{{"accept", "*/*"}, {"x-empty", ""}}));
  EXPECT_EQ(insert_header(map, "accept", "a\nb").error(), "invalid HTTP header value");
  EXPECT_EQ(insert_header(map, "bad name", "x").error(), "invalid HTTP header name");
  EXPECT_EQ(map, (HeaderMap{{"accept", "*/*"}, {"x-empty", ""}}));
}

TEST(HttpHeaders, LossyUtf8ReplacesEachInvalidSequence) {
  // r is the replacement sequence that lossy_utf8 writes in place of bad input.
  const std::string r = "\xEF\xBF\xBD";
  // A valid sequence cut short yields one replacement. Overlong forms, surrogates and code points
  // above the range are replaced byte by byte: the four-byte input above U+10FFFF gives four
  // replacements.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"a\xE2\x82", "a" + r},  // cut short: one replacement
      {"\xF0\x9F\x98x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE9t\xE9", r + "t" + r},           // Latin-1
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::lossy_utf8(in), out) << in;
  // A single byte that cannot start UTF-8 inside a header value becomes one replacement in text().
  EXPECT_EQ((HeaderField{"x", "caf\xE9"}.text()), "caf" + r);
}

}  // namespace
}  // namespace talvora::net
