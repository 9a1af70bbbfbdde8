// Where this build of the program looks for updates, and the key they must be signed with, as
// the texts that are converted at start.
#pragma once

#include <string>

namespace talvora::app {

struct UpdateSource {
  std::string endpoint;
  std::string public_key;  // Base64 of the minisign public key file
  // Test builds may name an http address on the loopback host.
  bool allow_loopback_http = false;
  // False: the download is a named file from the start, as on a file system without unnamed files.
  bool unnamed_staging = true;
};

// Each program links one definition: the build's settings, or a test program's own.
UpdateSource update_source();

}  // namespace talvora::app
