// The update settings of the test programs: the file "update-source" beside the program holds
// the endpoint on its first line and, on an optional second, the public key's Base64, so that
// every run names a server and a key of its own; a third line "named-staging" has the download
// named from the start, as where the file system has no unnamed files. Without the file the
// endpoint is a loopback port that takes no connection.
#include <fstream>

#include "main/update_source.h"
#include "platform/exe_path.h"

namespace talvora::app {

UpdateSource update_source() {
  UpdateSource source{"http://127.0.0.1:1/latest.json", TALVORA_UPDATE_PUBLIC_KEY, true};
  const auto program = platform::executable_path();
  if (!program) return source;
  std::ifstream file(program->substr(0, program->find_last_of('/')) + "/update-source");
  std::string endpoint, key, staging;
  if (!std::getline(file, endpoint)) return source;
  source.endpoint = endpoint;
  if (std::getline(file, key)) source.public_key = key;
  if (std::getline(file, staging)) source.unnamed_staging = staging != "named-staging";
  return source;
}

}  // namespace talvora::app
