// The update settings of the build (TALVORA_UPDATE_ENDPOINT, TALVORA_UPDATE_PUBLIC_KEY).
#include "main/update_source.h"

namespace talvora::app {

UpdateSource update_source() {
  return {TALVORA_UPDATE_ENDPOINT, TALVORA_UPDATE_PUBLIC_KEY, TALVORA_UPDATE_ALLOW_LOOPBACK_HTTP};
}

}  // namespace talvora::app
