#include "platform/process_exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/diagnostics.h"

#if defined(__SANITIZE_ADDRESS__)
#define TALVORA_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVORA_LEAK_CHECK 1
#endif
#endif
#ifdef TALVORA_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace talvora::platform {
namespace {

std::atomic<void (*)()> cleanups[4];

}  // namespace

void before_exit(void (*cleanup)()) {
  for (auto& slot : cleanups) {
    void (*empty)() = nullptr;
    if (slot.compare_exchange_strong(empty, cleanup) || empty == cleanup) return;
  }
  std::fprintf(stderr, "talvora: too many clean-ups before exit\n");
}

void exit_now(int code) {
  for (auto& slot : cleanups) {
    if (auto cleanup = slot.exchange(nullptr)) cleanup();
  }
  // What is queued gets a moment to go out, but a reader that has stopped reading holds up the
  // exit no longer than that.
  diagnostics().flush(std::chrono::milliseconds(200));
  // ftrylockfile keeps us from blocking behind a writer that holds the stream.
  if (::ftrylockfile(stdout) == 0) {
    std::fflush(stdout);
    ::funlockfile(stdout);
  }
#ifdef TALVORA_LEAK_CHECK
  // _exit skips the check that LeakSanitizer makes at exit; a leak found here ends the process
  // with the sanitizer's exit code instead.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

void exit_unrecoverable(const char* thread, const char* what) {
  diagnostics().write(Stream::err,
                      std::string("talvora: unrecoverable error on ") + thread + ": " + what);
  exit_now(101);
}

}  // namespace talvora::platform
