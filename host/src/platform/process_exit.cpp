#include "platform/process_exit.h"

#include <unistd.h>

#include <cstdio>

namespace talvora::platform {

void exit_now(int code) {
  // ftrylockfile keeps us from blocking behind a writer that holds the stream.
  if (::ftrylockfile(stdout) == 0) {
    std::fflush(stdout);
    ::funlockfile(stdout);
  }
  ::_exit(code);
}

}  // namespace talvora::platform
