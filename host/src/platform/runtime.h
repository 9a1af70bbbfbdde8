// The asynchronous runtime: a pool of worker threads, one per logical processor (at least one),
// started by the first task. Tasks are detached: nobody joins, awaits or cancels them. A task that
// waits for I/O does not block a worker; it ends and a completion posts its continuation here.
#pragma once

#include <functional>

namespace talvora::platform {

using Task = std::function<void()>;

// Runs `task` on a worker thread; first in, first out across the pool.
void spawn(Task task);

// How many workers the runtime has, or will have once started.
unsigned worker_count();

}  // namespace talvora::platform
