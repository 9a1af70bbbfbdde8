/*
 * Routes each command from the page to its handler by exact name and answers through the call's
 * reply. The user-config commands run on the calling thread and turn their UserConfig result into
 * the JSON answer. stream_fetch is moved into a spawned task that answers later, and an unknown
 * name is rejected with that name.
 */
#include "main/dispatcher.h"

#include <memory>

#include "main/user_config_commands.h"
#include "main/user_config_file.h"
#include "platform/exe_path.h"
#include "platform/platform_table.h"
#include "platform/process_exit.h"
#include "platform/runtime.h"
#include "shell/args.h"
#include "stream/fetch.h"

namespace talvora::app {
namespace {

// A success is answered as the two-member JSON object, and a failure with the error text.
void answer(shell::Reply& reply, Result<UserConfig> result) {
  if (result)
    reply.resolve(user_config_to_json(*result));
  else
    reply.reject(std::move(result).take_error());
}

void save_user_config_command(shell::CommandCall& call) {
  const shell::ArgReader reader("save_user_config", call.args);
  auto serverurl = reader.optional_text(kServerUrlMember);
  // An argument that the reader refuses rejects the call before the file is read.
  if (!serverurl) return call.reply.reject(std::move(serverurl).take_error());
  auto login_token = reader.optional_text(kLoginTokenMember);
  if (!login_token) return call.reply.reject(std::move(login_token).take_error());
  answer(call.reply, save_user_config(std::move(*serverurl), std::move(*login_token)));
}

}  // namespace

void dispatch_command(shell::CommandCall call) {
  const std::string& name = call.name;
  if (name == "exit_app") {
    exit_app();
  } else if (name == "get_exe_dir") {
    call.reply.resolve(get_exe_dir());
  } else if (name == "stream_fetch") {
    // The task owns the call from here on; nothing waits for it.
    auto owned = std::make_shared<shell::CommandCall>(std::move(call));
    platform::spawn([owned] { stream::stream_fetch_command(std::move(*owned)); });
  } else if (name == "get_user_config") {
    answer(call.reply, get_user_config());
  } else if (name == "save_user_config") {
    save_user_config_command(call);
  } else {
    call.reply.reject("command " + name + " not found");
  }
}

std::string get_exe_dir() {
  if (auto path = platform::executable_path()) {
    // Falls back when either the executable path or its parent folder cannot be found.
    if (auto folder = platform::parent_folder(*path)) return *folder;
  }
  return platform::kFallbackProgramFolder;
}

void exit_app() {
  platform::exit_now(0);
}

}  // namespace talvora::app
