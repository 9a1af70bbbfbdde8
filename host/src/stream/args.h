// Reading the stream_fetch arguments from the command's argument object.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "stream/records.h"

namespace talvora::stream {

// Reads `method`, `url`, `headers` and `body` in this order; the first failure gives the
// invalid-argument text of that member.
Result<StreamFetchArgs> read_stream_fetch_args(const nlohmann::json& args);

}  // namespace talvora::stream
