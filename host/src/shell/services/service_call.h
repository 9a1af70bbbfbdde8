// Running a script-interface call away from the main thread: its arguments are read on the main
// thread, the work runs on the async runtime, and the answer goes back through the call's reply.
#pragma once

#include <memory>
#include <utility>

#include "platform/result.h"
#include "platform/runtime.h"
#include "shell/channel.h"

namespace talvora::shell::services {

// Runs `work` (a copyable callable returning Result<Json>) on the runtime and settles the call.
template <class Work>
void answer_later(ServiceCall& call, Work work) {
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  platform::spawn([reply, work = std::move(work)]() mutable {
    Result<Json> outcome = work();
    if (outcome) return reply->resolve(std::move(*outcome));
    reply->reject(std::move(outcome).take_error());
  });
}

}  // namespace talvora::shell::services
