/*
 * Reads the stream_fetch argument object through shell::ArgReader, in the order method, url,
 * headers, body. Each reader returns the first error it meets, and that error is passed back
 * unchanged. Headers must form an object whose values are all strings. The body must be an array
 * of integers from 0 to 255.
 */
#include "stream/args.h"

#include <string_view>

#include "shell/args.h"

namespace talvora::stream {
namespace {

Result<std::map<std::string, std::string>> read_headers(const shell::ArgReader& reader) {
  constexpr std::string_view name = "headers";
  auto found = reader.required(name);
  if (!found) return found.error_passed();
  const nlohmann::json& value = **found;
  if (!value.is_object()) return reader.invalid_type(name, value, "a map");
  std::map<std::string, std::string> headers;
  for (const auto& [key, entry] : value.items()) {
    // A non-string value fails the whole headers map, and the error names the member `headers`,
    // not the key.
    if (!entry.is_string()) return reader.invalid_type(name, entry, "a string");
    headers.emplace(key, entry.get<std::string>());
  }
  return headers;
}

Result<std::vector<uint8_t>> read_body(const shell::ArgReader& reader) {
  constexpr std::string_view name = "body";
  auto found = reader.required(name);
  if (!found) return found.error_passed();
  const nlohmann::json& value = **found;
  if (!value.is_array()) return reader.invalid_type(name, value, "a sequence");
  std::vector<uint8_t> body;
  body.reserve(value.size());
  for (const nlohmann::json& element : value) {
    // Unsigned and signed integers are checked separately, so that every kind of JSON integer is
    // read without converting it. Example: 256 gives an invalid value, -1 takes the signed branch
    // and gives an invalid value, and 1.5 gives an invalid type.
    if (element.is_number_unsigned()) {
      const auto n = element.get<uint64_t>();
      if (n > 255) return reader.invalid_value(name, element, "u8");
      body.push_back(static_cast<uint8_t>(n));
    } else if (element.is_number_integer()) {
      const auto n = element.get<int64_t>();
      if (n < 0 || n > 255) return reader.invalid_value(name, element, "u8");
      body.push_back(static_cast<uint8_t>(n));
    } else {
      return reader.invalid_type(name, element, "u8");
    }
  }
  return body;
}

}  // namespace

Result<StreamFetchArgs> read_stream_fetch_args(const nlohmann::json& args) {
  const shell::ArgReader reader("stream_fetch", args);
  StreamFetchArgs out;
  // Each member is read only after the one before it has succeeded.
  auto method = reader.text("method");
  if (!method) return method.error_passed();
  out.method = std::move(method).value();
  auto url = reader.text("url");
  if (!url) return url.error_passed();
  out.url = std::move(url).value();
  auto headers = read_headers(reader);
  if (!headers) return headers.error_passed();
  out.headers = std::move(headers).value();
  auto body = read_body(reader);
  if (!body) return body.error_passed();
  out.body = std::move(body).value();
  return out;
}

}  // namespace talvora::stream
