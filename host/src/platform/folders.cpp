/*
 * Works out the per-user folders from the XDG variables and HOME: each base folder is an absolute
 * XDG value or a fixed path below $HOME, and each application folder adds kBundleIdentifier to one
 * of them. When neither variable is usable the answer is nothing, and that passes on to every
 * folder built on it. make_webview_data_folder_private creates the web view's data folder, then
 * opens it and narrows an existing folder's mode.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/platform_table.h"

namespace talvora::platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<std::string> xdg_folder(const char* variable, const char* home_relative) {
  // An empty or relative value falls back to HOME: XDG_CONFIG_HOME="cfg" gives $HOME/.config.
  if (auto value = env(variable); value && !value->empty() && (*value)[0] == '/') return value;
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return join_path(*home, home_relative);
}

std::optional<std::string> with_identifier(std::optional<std::string> folder) {
  if (!folder) return std::nullopt;
  return join_path(*folder, kBundleIdentifier);
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> roaming_data_folder() {
  return xdg_folder("XDG_CONFIG_HOME", ".config");
}
std::optional<std::string> local_data_folder() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}
std::optional<std::string> cache_folder() {
  return xdg_folder("XDG_CACHE_HOME", ".cache");
}

std::optional<std::string> app_data_folder() {
  return with_identifier(roaming_data_folder());
}
std::optional<std::string> webview_data_folder() {
  return with_identifier(local_data_folder());
}
std::optional<std::string> webview_cache_folder() {
  return with_identifier(cache_folder());
}

Result<void> make_webview_data_folder_private() {
  auto folder = webview_data_folder();
  if (!folder) return make_error("no private data folder: neither XDG_DATA_HOME nor HOME is set");
  auto fail = [&](const std::string& cause) {
    return make_error("cannot make the private data folder " + *folder + ": " + cause);
  };
  if (auto made = make_private_folders(*folder); !made) return fail(made.error());
  // O_DIRECTORY makes the open fail with ENOTDIR if something other than a folder now stands
  // there; fstat and fchmod then act on this one descriptor, not on the path again.
  UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  // Only a folder owned by the effective user that grants group or other bits is changed, and the
  // 07700 mask keeps the owner and special bits: 0755 becomes 0700. A folder of another owner is
  // left as it is and still counts as success.
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() &&
      ::fchmod(fd.get(), info.st_mode & 07700) != 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

std::string join_path(const std::string& folder, const std::string& name) {
  // An empty folder gives the name alone, and a trailing slash is not doubled: "/home/a/" and "x"
  // give "/home/a/x".
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace talvora::platform
