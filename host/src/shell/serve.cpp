/*
 * Resolves a request address to an asset and its MIME type. request_path turns the address into a
 * table path, serve_page_request builds up to four candidate keys from it and returns the first
 * one the table holds, and mime_type_of labels that body. The label comes from the extension table
 * when the key's extension is listed, and otherwise from sniff, which checks leading magic bytes
 * and then whitespace-trimmed text.
 */
#include "shell/serve.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/ascii.h"
#include "platform/percent.h"
#include "platform/utf8.h"

namespace talvora::shell {
namespace {

// Control characters are escaped so that a decoded path cannot split the diagnostic line.
std::string printable(std::string_view key) {
  std::string out;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL become four characters, e.g. a newline (0x0a) turns into "\x0a";
    // the five-byte buffer holds those four plus snprintf's terminating NUL.
    if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

// Searched in order against the lower-cased extension, so "PNG" matches "png"; an extension that
// is not listed falls through to sniffing.
constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json; charset=utf-8"},
    {"webmanifest", "application/manifest+json; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
    {"svg", "image/svg+xml; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
};

// The size check runs before std::equal, so a short body fails instead of being read past its end;
// `at` lets "WEBP" be matched at offset 8.
bool starts_with(std::span<const uint8_t> content, std::string_view prefix, size_t at = 0) {
  return content.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), content.begin() + at,
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

bool is_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view sniff(std::span<const uint8_t> content) {
  if (starts_with(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(content, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(content, "GIF87a") || starts_with(content, "GIF89a")) return "image/gif";
  if (starts_with(content, "RIFF") && starts_with(content, "WEBP", 8)) return "image/webp";
  // The explicit length 4 is needed: built from the bare literal, the view would stop at the first
  // NUL and be empty, and an empty prefix matches every body.
  if (starts_with(content, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (starts_with(content, "%PDF-")) return "application/pdf";
  if (starts_with(content, "wOFF")) return "font/woff";
  if (starts_with(content, "wOF2")) return "font/woff2";

  // Trimming both ends lets "\n<!DOCTYPE html>" or "  [1]\n" be recognised; a body of only
  // whitespace trims to empty and ends as octet-stream.
  size_t first = 0;
  while (first < content.size() && is_space(content[first])) ++first;
  size_t last = content.size();
  while (last > first && is_space(content[last - 1])) --last;
  const std::span<const uint8_t> text = content.subspan(first, last - first);
  const std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
  if (platform::starts_with_ignoring_case(chars, "<!doctype html") ||
      platform::starts_with_ignoring_case(chars, "<html")) {
    return "text/html; charset=utf-8";
  }
  // Only the first and last characters are checked, so "{}" counts as JSON.
  if (!text.empty() && ((text.front() == '{' && text.back() == '}') ||
                        (text.front() == '[' && text.back() == ']'))) {
    return "application/json; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace

std::string request_path(std::string_view address) {
  // find_first_of gives npos when neither character is present, and the min then keeps the whole
  // address; "/chat?x=1#y" becomes "/chat".
  address = address.substr(0, std::min(address.find_first_of("?#"), address.size()));
  if (address.ends_with('/')) address.remove_suffix(1);
  std::string path = platform::lossy_utf8(platform::percent_decode(address));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::optional<ServedAsset> serve_page_request(const AssetTable& table, std::string_view address,
                                              std::ostream& diagnostics) {
  const std::string path = request_path(address);
  // For "/chat" the tries are "/chat", "/chat.html", "/chat/index.html" and "/index.html", so any
  // path that matches nothing is answered with the root index.
  const std::string tries[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                               "/index.html"};
  for (const std::string& key : tries) {
    if (std::optional<std::vector<uint8_t>> body = table.lookup(key)) {
      std::string mime = mime_type_of(key, *body);
      return ServedAsset{std::move(*body), std::move(mime), key};
    }
    // The comparison is by address, not by text, so the line is written once per request even when
    // the path is "index.html" and the first and last keys are equal.
    if (&key == &tries[0]) diagnostics << "asset not found: " << printable(key) << "\n";
  }
  return std::nullopt;
}

std::string mime_type_of(std::string_view name, std::span<const uint8_t> content) {
  // When there is no "/", rfind gives npos and npos + 1 wraps to 0, so the whole name is used.
  const std::string_view file = name.substr(name.rfind('/') + 1);
  // Only the last dot counts: "a.tar.gz" yields "gz", which is not listed, so that body is
  // sniffed.
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string extension = platform::ascii_lower(file.substr(dot + 1));
    for (const auto& [known, mime] : kByExtension) {
      if (known == extension) return std::string(mime);
    }
  }
  return std::string(sniff(content));
}

}  // namespace talvora::shell
