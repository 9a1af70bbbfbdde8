// The per-user file user-config.json: where it lies, reading it into a JSON object and writing an
// object back. The login token is held protected on disk and plain in memory.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/result.h"

namespace talvora::app {

// The two members of the file that the commands read and write; the page's names for them too.
inline constexpr char kServerUrlMember[] = "serverurl";
inline constexpr char kLoginTokenMember[] = "loginToken";

// $APPDATA/Pelmora/user-config.json when APPDATA is set, else the roaming data folder (see
// platform/folders.h) + Pelmora. Creates the folder and its parents at every call.
Result<std::string> user_config_path();

// The file's object; an empty object when the file does not exist or holds a value that is not an
// object. A protected "loginToken" comes back plain, or as the empty text when it cannot be opened.
Result<nlohmann::json> read_config_object(const std::string& path);

// Replaces the whole file with `object` in the written form, a non-empty text "loginToken" sealed.
Result<void> write_config_object(const std::string& path, const nlohmann::json& object);

}  // namespace talvora::app
