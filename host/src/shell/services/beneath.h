// Opening a path below a folder that is already open, so that nothing outside that folder can be
// reached and no check can be raced: the path is never looked up from "/" again.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace talvora::shell::services {

// The parts of a path, without empty ones (repeated separators) or "."; ".." stays, since only a
// walk below an opened folder can tell where it leads.
std::vector<std::string> path_parts(std::string_view path);

// openat2 with RESOLVE_BENEATH (Linux 5.6 and later), or a walk of our own, one part at a time,
// that takes the same decisions where the kernel lacks it.
enum class Resolver { kOpenat2, kWalk };

// kOpenat2 when this kernel lets the program make the system call (probed once), else kWalk.
Resolver system_resolver();
// What system_resolver takes after a probe of openat2 that failed with `probe_error` (0: it
// worked).
Resolver resolver_after_probe(int probe_error);

struct Opened {
  platform::UniqueFd fd{-1};
  int error = 0;  // the errno of a failure; EXDEV when the path would leave the folder
};

// Opens `relative` below the folder open as `folder`, with openat's `flags` and `mode`. Symbolic
// links are followed while they stay below the folder (O_NOFOLLOW: the last part is not
// followed); a link with an absolute target, a ".." above the folder and procfs's magic links
// fail. "" names the folder itself.
Opened open_beneath(int folder, std::string_view relative, int flags, mode_t mode,
                    Resolver resolver);

}  // namespace talvora::shell::services
