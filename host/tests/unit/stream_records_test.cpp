/*
 * Checks the stream records' text forms and how stream_fetch arguments are read. The chunk and end
 * payload writers get edge values: the largest 32-bit id, an empty chunk, a single zero byte and
 * all 256 byte values. Each writer must append exact compact JSON to whatever the string already
 * holds. A large chunk is parsed back to prove the text is valid JSON. The reply record is checked
 * in nlohmann::json's key order, and read_stream_fetch_args is checked for what it accepts and for
 * the exact error text of each rejected member.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/args.h"
#include "stream/records.h"

namespace talvora::stream {
namespace {

using nlohmann::json;

TEST(StreamPayloadText, WritesCompactTextByteForByte) {
  std::vector<uint8_t> every_byte(256);
  std::string every_byte_text;
  for (int b = 0; b < 256; ++b) {
    every_byte[b] = static_cast<uint8_t>(b);
    // Builds the expected list "0,1,...,255": a comma goes before every value but the first, so
    // b=0 adds "0" and b=1 adds ",1".
    every_byte_text += (b ? "," : "") + std::to_string(b);
  }
  const std::vector<uint8_t> hi = {72, 105};
  struct Case {
    uint32_t id;
    std::vector<uint8_t> chunk;
    std::string text;
  } cases[] = {
      {7, hi, R"({"request_id":7,"chunk":[72,105]})"},
      {4294967295u, {}, R"({"request_id":4294967295,"chunk":[]})"},
      {0, {0}, R"({"request_id":0,"chunk":[0]})"},
      {12, every_byte, R"({"request_id":12,"chunk":[)" + every_byte_text + "]}"},
  };
  // Each case starts from "prefix:", so a match also shows that the writer appends after existing
  // text instead of replacing it.
  for (const Case& c : cases) {
    std::string out = "prefix:";
    chunk_payload_to_json({c.id, c.chunk}, out);
    EXPECT_EQ(out, "prefix:" + c.text) << c.id;
  }

  // The end writer is checked the same way, first appending after "x" and then, after clear(),
  // writing into an empty string.
  std::string end = "x";
  end_payload_to_json({7, 0}, end);
  EXPECT_EQ(end, R"(x{"request_id":7,"status":0})");
  end.clear();
  end_payload_to_json({4294967295u, 0}, end);
  EXPECT_EQ(end, R"({"request_id":4294967295,"status":0})");
}

// A 16 KiB chunk is read back with nlohmann::json, which fails if the written text is not valid
// JSON or if a byte changed.
TEST(StreamPayloadText, LargeChunkParsesBackToTheSameBytes) {
  std::vector<uint8_t> chunk(16384);
  uint32_t x = 12345;
  // A fixed linear congruential sequence from seed 12345, so every run uses the same bytes; the
  // cast keeps bits 16 to 23 of each state.
  for (auto& b : chunk) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  std::string out;
  chunk_payload_to_json({3, chunk}, out);
  const json parsed = json::parse(out);
  EXPECT_EQ(parsed["request_id"], 3);
  EXPECT_EQ(parsed["chunk"].get<std::vector<uint8_t>>(), chunk);
}

// dump() of an nlohmann::json object lists keys in sorted byte order, so "headers" comes before
// "request_id" and "content-type" before "server", whatever order the reply held them in. Status
// 404 with the text "OK" shows that both are written as given, neither derived from the other.
TEST(StreamFetchReplyJson, MembersAndHeadersComeOutInByteOrder) {
  StreamFetchReply reply{4294967295u, 404, "OK", {{"server", "t"}, {"content-type", "text/x"}}};
  EXPECT_EQ(stream_fetch_reply_to_json(reply).dump(),
            R"({"headers":{"content-type":"text/x","server":"t"},"request_id":4294967295,)"
            R"("status":404,"status_text":"OK"})");
  // An empty header map is still written, as {}.
  EXPECT_EQ(stream_fetch_reply_to_json({1, 599, "Error", {}}).dump(),
            R"({"headers":{},"request_id":1,"status":599,"status_text":"Error"})");
}

// The unknown "extra" member is ignored, an empty header value is kept, and the body values 0 and
// 255 cover both ends of the byte range.
TEST(StreamFetchArgsReading, AcceptsTheFourMembersAndIgnoresOthers) {
  auto args = read_stream_fetch_args(json::parse(
      R"({"extra":null,"method":"POST","url":"http://127.0.0.1/","headers":{"A":"1","b":""},
          "body":[0,255,7]})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->method, "POST");
  EXPECT_EQ(args->url, "http://127.0.0.1/");
  EXPECT_EQ(args->headers, (std::map<std::string, std::string>{{"A", "1"}, {"b", ""}}));
  EXPECT_EQ(args->body, (std::vector<uint8_t>{0, 255, 7}));

  // Empty strings and empty containers are accepted: the members must be present and of the right
  // type, not non-empty.
  auto empty =
      read_stream_fetch_args(json::parse(R"({"method":"","url":"","headers":{},"body":[]})"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->headers.empty());
  EXPECT_TRUE(empty->body.empty());
}

// Each rejection reads prefix + member + mid + cause. When several members are bad, as with method
// 5 and url 7, or when none are present, the method is the one reported.
TEST(StreamFetchArgsReading, RejectsTheFirstBadMemberWithItsText) {
  const std::string good_method = R"("method":"GET")";
  const std::string good_url = R"("url":"http://127.0.0.1/")";
  const std::string good_headers = R"("headers":{})";
  // Joins the non-empty parts with commas inside braces, so passing "" leaves that member out;
  // call(good_method, "", good_headers, body) gives {"method":"GET","headers":{},"body":[]}.
  const auto call = [&](std::string method, std::string url, std::string headers,
                        std::string body) {
    std::string text = "{";
    for (const std::string* part : {&method, &url, &headers, &body}) {
      if (part->empty()) continue;
      // A size above 1 means a member already follows the opening brace, so commas go only between
      // members.
      if (text.size() > 1) text += ",";
      text += *part;
    }
    return text + "}";
  };
  const std::string prefix = "invalid args `";
  const std::string mid = "` for command `stream_fetch`: ";
  struct Case {
    std::string args;
    std::string member;
    std::string cause;
  } cases[] = {
      {call(good_method, good_url, good_headers, ""), "body",
       "command stream_fetch missing required key body"},
      {call(good_method, "", good_headers, R"("body":[])"), "url",
       "command stream_fetch missing required key url"},
      {"{}", "method", "command stream_fetch missing required key method"},
      {call(R"("method":null)", good_url, good_headers, R"("body":[])"), "method",
       "invalid type: null, expected a string"},
      {call(R"("method":5)", R"("url":7)", good_headers, R"("body":[])"), "method",
       "invalid type: integer `5`, expected a string"},
      {call(R"("method":-5)", good_url, good_headers, R"("body":[])"), "method",
       "invalid type: integer `-5`, expected a string"},
      {call(good_method, R"("url":true)", good_headers, R"("body":[])"), "url",
       "invalid type: boolean `true`, expected a string"},
      {call(good_method, R"("url":1.5)", good_headers, R"("body":[])"), "url",
       "invalid type: floating point `1.5`, expected a string"},
      {call(good_method, R"("url":2.0)", good_headers, R"("body":[])"), "url",
       "invalid type: floating point `2.0`, expected a string"},
      {call(good_method, R"("url":["x"])", good_headers, R"("body":[])"), "url",
       "invalid type: sequence, expected a string"},
      {call(good_method, R"("url":{})", good_headers, R"("body":[])"), "url",
       "invalid type: map, expected a string"},
      {call(good_method, good_url, R"("headers":"x")", R"("body":[])"), "headers",
       "invalid type: string \"x\", expected a map"},
      {call(good_method, good_url, R"("headers":[])", R"("body":[])"), "headers",
       "invalid type: sequence, expected a map"},
      {call(good_method, good_url, R"("headers":null)", R"("body":[])"), "headers",
       "invalid type: null, expected a map"},
      {call(good_method, good_url, R"("headers":{"a":"1","b":true})", R"("body":[])"), "headers",
       "invalid type: boolean `true`, expected a string"},
      {call(good_method, good_url, R"("headers":{"a":3})", R"("body":[])"), "headers",
       "invalid type: integer `3`, expected a string"},
      {call(good_method, good_url, R"("headers":{"a":null})", R"("body":[])"), "headers",
       "invalid type: null, expected a string"},
      {call(good_method, good_url, good_headers, R"("body":[1,256])"), "body",
       "invalid value: integer `256`, expected u8"},
      {call(good_method, good_url, good_headers, R"("body":[-1])"), "body",
       "invalid value: integer `-1`, expected u8"},
      {call(good_method, good_url, good_headers, R"("body":[1.5])"), "body",
       "invalid type: floating point `1.5`, expected u8"},
      {call(good_method, good_url, good_headers, R"("body":["a"])"), "body",
       "invalid type: string \"a\", expected u8"},
      {call(good_method, good_url, good_headers, R"("body":[null])"), "body",
       "invalid type: null, expected u8"},
      {call(good_method, good_url, good_headers, R"("body":"a")"), "body",
       "invalid type: string \"a\", expected a sequence"},
      {call(good_method, good_url, good_headers, R"("body":{})"), "body",
       "invalid type: map, expected a sequence"},
      {call(good_method, good_url, good_headers, R"("body":null)"), "body",
       "invalid type: null, expected a sequence"},
  };
  // The causes separate type from value. A number outside u8, such as 256 or -1, is an invalid
  // value, while 1.5, a string or null is an invalid type, and 2.0 is still named a floating
  // point. A bad header value is reported against the headers member.
  for (const Case& c : cases) {
    auto args = read_stream_fetch_args(json::parse(c.args));
    ASSERT_FALSE(args) << c.args;
    EXPECT_EQ(args.error(), prefix + c.member + mid + c.cause) << c.args;
  }
}

}  // namespace
}  // namespace talvora::stream
