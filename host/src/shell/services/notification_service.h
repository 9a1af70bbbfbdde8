// The notification group of the script interface: desktop notifications through the notification
// service on the session bus (org.freedesktop.Notifications), over GIO's D-Bus, never waiting on
// the main thread. Permission is granted exactly when such a service answers.
#pragma once

#include <cstdint>
#include <string>

namespace talvora::shell {
class PageChannel;
}

namespace talvora::shell::services {

// How the application names itself to the notification service.
struct NotifyingApp {
  std::string name;       // app_name of every notification
  std::string icon_name;  // app_icon when the page names none, and the desktop entry
  // The icon's pixels, sent along (as image-data) when the page names no icon of its own.
  const uint8_t* rgba = nullptr;  // rows top to bottom, four bytes a pixel
  int width = 0, height = 0;
};

void add_notification_services(PageChannel& channel, NotifyingApp app);

}  // namespace talvora::shell::services
