// Ending the process at once.
#pragma once

#include <exception>

namespace talvora::platform {

// Gives the queued diagnostic lines a bounded moment to be written, flushes standard output unless
// another thread is writing to it right now, then ends the process with the given code: no exit
// handlers, no destructors, no shell exit event.
[[noreturn]] void exit_now(int code);

// Has exit_now run `cleanup` before the process ends, whatever ends it (a closed window, an exit
// command, an unrecoverable error): for files that must not outlive the process. A few at most;
// each may run on any thread at any moment, so it takes no lock.
void before_exit(void (*cleanup)());

// An error that nothing can handle on `thread` ("the main thread", "the HTTP loop thread"): one
// line on standard error, then the process ends with 101.
[[noreturn]] void exit_unrecoverable(const char* thread, const char* what);

// Runs `f` where an exception must not unwind into C code (a GLib or libcurl callback): whatever
// it throws ends the process through exit_unrecoverable.
template <class F>
auto without_unwinding(const char* thread, F&& f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    exit_unrecoverable(thread, e.what());
  } catch (...) {
    exit_unrecoverable(thread, "unknown exception");
  }
}

}  // namespace talvora::platform
