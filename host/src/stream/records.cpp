#include "stream/records.h"

#include <array>
#include <charconv>
#include <cstring>

namespace talvora::stream {
namespace {

// Each byte's decimal digits followed by a comma, padded to four bytes so that the writer can
// always copy four and advance by the real length.
struct ByteText {
  std::array<char, 4> text;
  uint8_t length;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (int b = 0; b < 256; ++b) {
    ByteText& t = table[b];
    int n = 0;
    if (b >= 100) t.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.text[n++] = static_cast<char>('0' + b / 10 % 10);
    t.text[n++] = static_cast<char>('0' + b % 10);
    t.text[n++] = ',';
    t.length = static_cast<uint8_t>(n);
  }
  return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

void append_uint(uint64_t value, std::string& out) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

}  // namespace

nlohmann::json stream_fetch_reply_to_json(const StreamFetchReply& reply) {
  nlohmann::json object = nlohmann::json::object();
  object["request_id"] = reply.request_id;
  object["status"] = reply.status;
  object["status_text"] = reply.status_text;
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : reply.headers) headers[name] = value;
  object["headers"] = std::move(headers);
  return object;
}

void chunk_payload_head(uint32_t request_id, std::string& out) {
  out.append("{\"request_id\":");
  append_uint(request_id, out);
  out.append(",\"chunk\":");
}

void chunk_payload_to_json(const StreamChunkPayload& payload, std::string& out) {
  chunk_payload_head(payload.request_id, out);
  out.push_back('[');
  const size_t start = out.size();
  // Four bytes of text per byte at most; one resize, then plain stores.
  out.resize(start + payload.chunk.size() * 4);
  char* p = out.data() + start;
  for (uint8_t b : payload.chunk) {
    std::memcpy(p, kByteTexts[b].text.data(), 4);
    p += kByteTexts[b].length;
  }
  if (!payload.chunk.empty()) --p;  // the last comma
  out.resize(static_cast<size_t>(p - out.data()));
  out.push_back(']');
  out.append(kChunkPayloadTail);
}

void end_payload_to_json(const StreamEndPayload& payload, std::string& out) {
  out.append("{\"request_id\":");
  append_uint(payload.request_id, out);
  out.append(",\"status\":");
  append_uint(payload.status, out);
  out.push_back('}');
}

}  // namespace talvora::stream
