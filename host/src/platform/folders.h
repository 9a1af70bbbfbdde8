// The per-user folders of the host, after the XDG base-directory rules.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace talvora::platform {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);

// $XDG_CONFIG_HOME, else $HOME/.config: the roaming application-data folder.
std::optional<std::string> roaming_data_folder();
// $XDG_DATA_HOME, else $HOME/.local/share: the local application-data folder.
std::optional<std::string> local_data_folder();
// $XDG_CACHE_HOME, else $HOME/.cache.
std::optional<std::string> cache_folder();

// roaming + identifier: holds the window-state file.
std::optional<std::string> app_data_folder();
// local + identifier: the web view's storage.
std::optional<std::string> webview_data_folder();
// cache + identifier: the web view's caches.
std::optional<std::string> webview_cache_folder();

// Creates the web view's data folder, which also holds the token key, readable by this user alone
// (0700), and takes group and other access away from an existing one of this user's. Called before
// the web view starts, which would otherwise create the folder first with a wider mode.
Result<void> make_webview_data_folder_private();

// Joins two path pieces with one "/" between them.
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace talvora::platform
