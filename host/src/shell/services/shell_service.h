// The shell group of the service table: opening an address with the system's handler, and running
// the shell scope's one program with its output streamed to the page as events.
#pragma once

namespace talvora::shell {
class PageChannel;
}

namespace talvora::shell::services {

// "shell.open", "shell.spawn", "shell.write" and "shell.kill". A child belongs to the document
// that started it and is killed when that document goes.
void add_shell_services(PageChannel& channel);

}  // namespace talvora::shell::services
