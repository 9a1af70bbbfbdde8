// stream_fetch: one HTTP request on the page's behalf, and the stream_fetch command around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"
#include "shell/command.h"
#include "stream/forward.h"
#include "stream/records.h"

namespace talvora::stream {

// Gives every request of the process its id: fetch_add(1, relaxed), the value before the add.
extern std::atomic<uint32_t> REQUEST_ID_COUNTER;

using StreamFetchCompletion = std::function<void(Result<StreamFetchReply>)>;

// Prepares and sends the request and completes once: with the reply as soon as the head of the
// final response has arrived (its body is then being forwarded as events), with a 599 reply when
// the send failed (its text is then being forwarded), or with the text of a preparation failure.
// Preparation failures complete before this returns; everything else later, on a runtime worker.
void stream_fetch(std::shared_ptr<shell::EventEmitter> window, std::string method, std::string url,
                  std::map<std::string, std::string> headers, std::vector<uint8_t> body,
                  StreamFetchCompletion completion, FlowLimits limits = {});

// The task body of the stream_fetch command: reads the arguments, runs stream_fetch and answers
// the call exactly once.
void stream_fetch_command(shell::CommandCall call);

}  // namespace talvora::stream
