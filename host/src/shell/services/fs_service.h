// The file-system group of the script interface ("fs.readFile", ...): every operation decided by
// the file-system scope, its work done on the async runtime.
#pragma once

#include <memory>

#include "shell/services/file_handoff.h"
#include "shell/services/fs_scope.h"

namespace talvora::shell {
class PageChannel;
}

namespace talvora::shell::services {

// Bytes of a write cross as {"base64": TEXT}: a third of the size of an array of numbers, and the
// page encodes them with the engine's own encoder. A read answers {"stream": PATH}, the address
// under the local origin where `handoffs` holds the open file for the calling document.
void add_fs_services(PageChannel& channel, std::shared_ptr<const FsScope> scope,
                     std::shared_ptr<FileHandoffs> handoffs);

}  // namespace talvora::shell::services
