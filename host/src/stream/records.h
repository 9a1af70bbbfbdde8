// The wire records of the stream_fetch bridge and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvora::stream {

inline constexpr const char* kStreamEvent = "stream-response";

struct StreamFetchArgs {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<uint8_t> body;
};

struct StreamFetchReply {
  uint32_t request_id = 0;
  uint16_t status = 0;
  std::string status_text;
  std::map<std::string, std::string> headers;
};

struct StreamChunkPayload {
  uint32_t request_id = 0;
  std::span<const uint8_t> chunk;  // the piece as received; the writer copies it into the text
};

struct StreamEndPayload {
  uint32_t request_id = 0;
  uint16_t status = 0;
};

nlohmann::json stream_fetch_reply_to_json(const StreamFetchReply& reply);

// Append the compact JSON text of the payload to `out`.
void chunk_payload_to_json(const StreamChunkPayload& payload, std::string& out);

// The chunk payload's text around its array: head, the array, then kChunkPayloadTail.
void chunk_payload_head(uint32_t request_id, std::string& out);
inline constexpr std::string_view kChunkPayloadTail = "}";
void end_payload_to_json(const StreamEndPayload& payload, std::string& out);

}  // namespace talvora::stream
