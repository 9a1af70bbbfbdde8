// The file-system group of the script interface ("fs.readFile", ...): every operation decided by
// the file-system scope, its work done on the async runtime.
#pragma once

#include <memory>

#include "shell/services/fs_scope.h"

namespace talvora::shell {
class PageChannel;
}

namespace talvora::shell::services {

// Bytes cross as {"base64": TEXT}: a third of the size of an array of numbers, and the page
// decodes them with the engine's own decoder.
void add_fs_services(PageChannel& channel, std::shared_ptr<const FsScope> scope);

}  // namespace talvora::shell::services
