// The application and windows groups of the service table: the window queries and the operations
// offered, window creation, and every refused operation answered with its text.
#pragma once

namespace talvora::shell {
class PageChannel;
}

namespace talvora::shell::services {

class WindowDirectory;

// "app.*" and "window.*". Every call names its window by `label`; without one it is the caller's.
void add_window_services(PageChannel& channel, WindowDirectory& windows);

// Every refused window and application operation, answered from the call rules, so that a raw call
// gets the same text as the page's interface. A group that is not present has no service at all:
// the channel answers it as a module that is not enabled.
void add_refused_services(PageChannel& channel);

}  // namespace talvora::shell::services
