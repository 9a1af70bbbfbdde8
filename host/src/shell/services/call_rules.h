// Which script-interface calls ("group.operation") the host refuses outright, whatever their
// arguments, and the texts the page gets for them. The service table consults this before it
// looks a call up.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace talvora::shell::services {

// Window operations that no page may perform: the window keeps the size, place and look that the
// user and the window manager give it.
inline constexpr std::array<std::string_view, 25> kRefusedWindowOperations = {
    "requestUserAttention",
    "setResizable",
    "setTitle",
    "maximize",
    "unmaximize",
    "toggleMaximize",
    "minimize",
    "unminimize",
    "hide",
    "setDecorations",
    "setAlwaysOnTop",
    "setContentProtected",
    "setSize",
    "setMinSize",
    "setMaxSize",
    "setPosition",
    "setFullscreen",
    "setIcon",
    "setSkipTaskbar",
    "setCursorGrab",
    "setCursorVisible",
    "setCursorIcon",
    "setCursorPosition",
    "setIgnoreCursorEvents",
    "startDragging",
};

// Application operations refused the same way (they only mean something on macOS).
inline constexpr std::string_view kRefusedAppOperations[] = {"hide", "show"};

// What the windows group does offer: queries answer about a window and change nothing.
inline constexpr std::string_view kWindowQueries[] = {
    "getCurrent",    "getAll",         "title",
    "innerSize",     "outerSize",      "innerPosition",
    "outerPosition", "scaleFactor",    "isMaximized",
    "isMinimized",   "isFullscreen",   "isFocused",
    "isVisible",     "isDecorated",    "isResizable",
    "theme",         "currentMonitor", "availableMonitors",
};
inline constexpr std::string_view kWindowOperations[] = {"create", "center", "show", "close",
                                                         "setFocus"};

// Groups that the page has no part of: process control, operating-system information, path
// resolution, command-line arguments and global shortcuts.
inline constexpr std::string_view kAbsentGroups[] = {"process", "os", "path", "cli",
                                                     "globalShortcut"};

// "window > setTitle is not allowed"
std::string not_allowed_text(std::string_view group, std::string_view operation);
// "module process is not enabled"
std::string not_enabled_text(std::string_view group);

// The rejection of `call` when it is a refused operation or belongs to an absent group; nothing
// for every other call, which the table then decides.
std::optional<std::string> refusal(std::string_view call);

}  // namespace talvora::shell::services
