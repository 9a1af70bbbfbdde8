// The shared argument texts: the quoted form of a text that they and the diagnostic lines use.
#include "shell/args.h"

#include <gtest/gtest.h>

#include <string>

namespace talvora::shell {
namespace {

TEST(QuotedText, EscapesLikeADebugString) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"URL scheme is not allowed", "\"URL scheme is not allowed\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {"it's", "\"it's\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // é € unchanged
      {"e\xcc\x81", "\"e\\u{301}\""},                                // combining acute
      {"\xc2\xa0|\xe2\x80\x8b", "\"\\u{a0}|\\u{200b}\""},            // nbsp, zero-width space
      {"\xff", "\"\xef\xbf\xbd\""},                                  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace talvora::shell
