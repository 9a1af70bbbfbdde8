// The reader of JSON text from outside: the depth limit, and that whatever it lets through can be
// written back, copied and compared without running out of stack.
#include <gtest/gtest.h>

#include <string>

#include "platform/json_reader.h"

namespace talvora::platform {
namespace {

// arrays(3, "x") gives "[[[x]]]", three levels deep.
std::string arrays(int levels, std::string_view inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<size_t>(levels), ']');
}

// objects(2) gives {"k":{"k":0}}. Each level adds five characters before the 0, so in objects(128)
// the 128th opening brace sits at column 127 * 5 + 1 = 636.
std::string objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"k\":";
  text += "0";
  text += std::string(static_cast<size_t>(levels), '}');
  return text;
}

TEST(JsonReader, NestingUpToTheLimitReadsAndDeeperIsRefused) {
  const std::string too_deep = "arrays and objects nest deeper than 127 levels";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty when the text reads
    JsonFault fault = JsonFault::kSyntax;
  };
  // The one-over cases all fail at column 128, the first bracket past the limit, however deep or
  // unclosed the text is. Brackets inside a string do not count. In the case with brackets behind
  // a string, the prefix ["[[[\"", is nine characters, so the 127th bracket after it reaches depth
  // 128 at column 9 + 127 = 136.
  const Case cases[] = {
      {"arrays at the limit", arrays(kMaxJsonNesting), ""},
      {"objects at the limit", objects(kMaxJsonNesting), ""},
      {"brackets inside a string", "[\"" + arrays(5000) + "\"]", ""},
      {"arrays one over", arrays(kMaxJsonNesting + 1),
       "parse error at line 1, column 128: " + too_deep, JsonFault::kTooDeep},
      {"objects one over", objects(kMaxJsonNesting + 1),
       "parse error at line 1, column " + std::to_string(127 * 5 + 1) + ": " + too_deep,
       JsonFault::kTooDeep},
      {"a hundred thousand levels", arrays(100000),
       "parse error at line 1, column 128: " + too_deep, JsonFault::kTooDeep},
      {"a deep text that never closes", std::string(1 << 20, '['),
       "parse error at line 1, column 128: " + too_deep, JsonFault::kTooDeep},
      {"too deep behind a string with brackets", "[\"[[[\\\"\"," + arrays(127) + "]",
       "parse error at line 1, column 136: " + too_deep, JsonFault::kTooDeep},
      {"a fault before the depth", "[[x" + arrays(200), "parse error at line 1, column 3: *"},
      {"a NUL after a value", std::string("{}\0{", 4),
       "parse error at line 1, column 3: a NUL character is not allowed"},
      {"a second value", "{} {}", "parse error at line 1, column 4: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For failures the fault starts as kSyntax, so the kTooDeep rows show that read_json writes
    // it.
    JsonFault fault = c.error.empty() ? JsonFault::kTooDeep : JsonFault::kSyntax;
    auto read = read_json(c.text, &fault);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      // The walks that recurse: the writer, a copy and a comparison.
      EXPECT_EQ(read->dump(), nlohmann::json::parse(c.text).dump());
      const nlohmann::json copy = *read;
      EXPECT_EQ(copy, *read);
      continue;
    }
    ASSERT_FALSE(read);
    // A trailing '*' in the expected text means only the part before it must begin the error.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(read.error().starts_with(c.error.substr(0, c.error.size() - 1))) << read.error();
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_EQ(fault, c.fault);
  }
}

}  // namespace
}  // namespace talvora::platform
