// Ending the process at once.
#pragma once

namespace talvora::platform {

// Flushes standard output unless another thread is writing to it right now, then ends the process
// with the given code: no exit handlers, no destructors, no shell exit event.
[[noreturn]] void exit_now(int code);

}  // namespace talvora::platform
