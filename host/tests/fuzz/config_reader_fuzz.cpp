// The configuration reader against nlohmann's own parser: both agree on every text that is valid
// UTF-8, except that the reader alone refuses a byte-order mark, a NUL (where nlohmann stops
// reading) and nesting beyond the limit; and whatever the reader accepts, its written form reads
// back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/config_json.h"

namespace {

using nlohmann::json;

int depth_of(const json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const json& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvora::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (utf8_fault(text)) return 0;

  auto ours = parse_json_text(text);
  const json theirs = json::parse(text, nullptr, /*allow_exceptions=*/false);
  const bool refused_by_us_only = text.starts_with("\xEF\xBB\xBF") ||
                                  text.find('\0') != std::string_view::npos ||
                                  (!theirs.is_discarded() && depth_of(theirs) > kMaxNesting);
  if (!ours.ok()) {
    check(ours.error().starts_with("parse error at line "));
    check(theirs.is_discarded() || refused_by_us_only);
    return 0;
  }
  check(!refused_by_us_only);
  check(!theirs.is_discarded() && *ours == theirs);

  auto written = pretty_json_text(*ours);
  check(written.ok());
  check(written->find('\r') == std::string::npos);
  check(written->empty() || written->back() != '\n');
  auto again = parse_json_text(*written);
  check(again.ok() && *again == *ours);
  return 0;
}
