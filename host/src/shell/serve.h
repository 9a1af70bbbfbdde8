// How the window shell answers the web view's requests for the local origin from the asset table.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"

namespace talvora::shell {

// The origin the page is served from; answers name it in "Access-Control-Allow-Origin".
inline constexpr char kLocalOrigin[] = "talvora://localhost";

struct ServedAsset {
  std::vector<uint8_t> body;
  std::string mime_type;
  std::string key;  // the key that answered
};

// The path that a request address (the part after the origin, e.g. "/chat?x=1#y") names: cut at
// the first "?" or "#", one trailing "/" dropped, percent-decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD, then "index.html" when empty, else without its leading "/".
std::string request_path(std::string_view address);

// Answers a request: "/" + path, else (after one line on `diagnostics`) "/" + path + ".html",
// "/" + path + "/index.html" and "/index.html". Nothing only when even "/index.html" is absent.
std::optional<ServedAsset> serve_page_request(const AssetTable& table, std::string_view address,
                                              std::ostream& diagnostics);

// The MIME type of a file, by its name's extension, else by what its bytes begin with.
std::string mime_type_of(std::string_view name, std::span<const uint8_t> content);

}  // namespace talvora::shell
