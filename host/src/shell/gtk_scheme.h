// The handler of the local origin's scheme: every request of the web view for it is answered from
// the embedded asset table, except the addresses of files that a read handed to its document.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "shell/services/file_handoff.h"

namespace talvora::shell {
class AssetTable;
}

namespace talvora::shell::gtk {

inline constexpr char kScheme[] = "talvora";

// The channel's id of the window whose view is `view`; nothing for a view that is not ours.
using WindowOfView = std::function<std::optional<uint64_t>(WebKitWebView* view)>;

// Registers the scheme with `context`, answering from `assets`, which must outlive the context,
// and with the files that `files` holds for the windows that `window_of` knows.
void register_local_scheme(WebKitWebContext* context, const AssetTable& assets,
                           std::shared_ptr<services::FileHandoffs> files, WindowOfView window_of);

}  // namespace talvora::shell::gtk
