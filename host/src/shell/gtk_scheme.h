// The handler of the local origin's scheme: every request of the web view for it is answered from
// the embedded asset table.
#pragma once

#include <webkit2/webkit2.h>

namespace talvora::shell {
class AssetTable;
}

namespace talvora::shell::gtk {

inline constexpr char kScheme[] = "talvora";

// Registers the scheme with `context`, answering from `assets`, which must outlive the context.
void register_local_scheme(WebKitWebContext* context, const AssetTable& assets);

}  // namespace talvora::shell::gtk
