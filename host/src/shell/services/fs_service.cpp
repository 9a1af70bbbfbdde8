#include "shell/services/fs_service.h"

#include <string>
#include <utility>

#include "shell/args.h"
#include "shell/channel.h"
#include "shell/serve.h"
#include "shell/services/file_handoff.h"
#include "shell/services/service_call.h"
#include "shell/services/wire_bytes.h"

namespace talvora::shell::services {
namespace {

// One path of a call, owned so that it can travel to the runtime.
struct OwnedPath {
  std::string path;
  BaseDir base = BaseDir::kNone;
  PagePath page() const { return PagePath{path, base}; }
};

// What a call's arguments say: its paths and the options that the operation reads.
struct FsArgs {
  OwnedPath first, second;
  bool recursive = false;
  bool append = false;
};

// `names` are the members that hold paths (a second one may be null); `option` the boolean option
// that the operation reads, or null.
Result<FsArgs> read_args(const std::string& command, const Json& args,
                         const char* const (&names)[2], const char* option) {
  const ArgReader reader(command, args);
  FsArgs out;
  BaseDir base = BaseDir::kNone;
  if (const Json* options = reader.find("options"); options != nullptr && !options->is_null()) {
    if (!options->is_object()) return reader.invalid_type("options", *options, "a map");
    const ArgReader inner(command, *options);
    auto named = inner.optional_text("baseDir");
    if (!named) return named.error_passed();
    if (*named) {
      auto found = base_dir_named(**named);
      if (!found) return inner.fail("baseDir", "unknown base folder " + quoted_text(**named));
      base = *found;
    }
    if (option != nullptr) {
      auto on = inner.optional_flag(option);
      if (!on) return on.error_passed();
      (std::string_view(option) == "append" ? out.append : out.recursive) = on->value_or(false);
    }
  }
  OwnedPath* slot[] = {&out.first, &out.second};
  for (size_t i = 0; i < 2 && names[i] != nullptr; ++i) {
    auto path = reader.text(names[i]);
    if (!path) return path.error_passed();
    *slot[i] = OwnedPath{std::move(path).value(), base};
  }
  return out;
}

// The data of a write: text as it is, or bytes.
Result<std::string> read_data(const std::string& command, const Json& args) {
  const ArgReader reader(command, args);
  auto found = reader.required("data");
  if (!found) return found.error_passed();
  auto bytes = text_or_wire_bytes(**found);
  if (!bytes) return reader.invalid_type("data", **found, "text or bytes");
  return std::move(*bytes);
}

Result<Json> unit(Result<void> result) {
  if (!result) return result.error_passed();
  return Json();
}

using Operation = Result<Json> (*)(const FsScope&, const FsArgs&, std::string&& data);

struct Entry {
  const char* name;
  const char* paths[2];  // the members that hold paths
  const char* option;    // the boolean option it reads, if any
  Operation operation;
  bool takes_data = false;
};

const Entry kOperations[] = {
    {"readTextFile",
     {"path", nullptr},
     nullptr,
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       auto text = s.read_text_file(a.first.page());
       if (!text) return text.error_passed();
       return Json(std::move(text).value());
     }},
    {"writeFile",
     {"path", nullptr},
     "append",
     [](const FsScope& s, const FsArgs& a, std::string&& data) -> Result<Json> {
       return unit(a.append ? s.append_file(a.first.page(), data)
                            : s.write_file(a.first.page(), data));
     },
     true},
    {"readDir",
     {"path", nullptr},
     nullptr,
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       auto entries = s.read_dir(a.first.page());
       if (!entries) return entries.error_passed();
       Json out = Json::array();
       for (const DirEntry& e : *entries)
         out.push_back({{"name", e.name},
                        {"isFile", e.is_file},
                        {"isDirectory", e.is_directory},
                        {"isSymlink", e.is_symlink}});
       return out;
     }},
    {"copyFile",
     {"fromPath", "toPath"},
     nullptr,
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       return unit(s.copy_file(a.first.page(), a.second.page()));
     }},
    {"mkdir",
     {"path", nullptr},
     "recursive",
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       return unit(s.mkdir(a.first.page(), a.recursive));
     }},
    {"removeDir",
     {"path", nullptr},
     "recursive",
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       return unit(s.remove_dir(a.first.page(), a.recursive));
     }},
    {"removeFile",
     {"path", nullptr},
     nullptr,
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       return unit(s.remove_file(a.first.page()));
     }},
    {"rename",
     {"oldPath", "newPath"},
     nullptr,
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       return unit(s.rename(a.first.page(), a.second.page()));
     }},
    {"exists",
     {"path", nullptr},
     nullptr,
     [](const FsScope& s, const FsArgs& a, std::string&&) -> Result<Json> {
       auto found = s.exists(a.first.page());
       if (!found) return found.error_passed();
       return Json(*found);
     }},
};

}  // namespace

void add_fs_services(PageChannel& channel, std::shared_ptr<const FsScope> scope,
                     std::shared_ptr<FileHandoffs> handoffs) {
  channel.on_document_gone([handoffs](uint64_t window, const std::string& document) {
    handoffs->drop_document(window, document);
  });
  // The file is opened and held here; its bytes travel as the answer to the page's fetch of the
  // token, so that no copy of the whole file exists in the host.
  channel.add_service("fs.readFile", [scope, handoffs](ServiceCall& call) {
    static const char* const kPath[2] = {"path", nullptr};
    auto args = read_args("fs.readFile", call.args, kPath, nullptr);
    if (!args) return call.reply.reject(std::move(args).take_error());
    answer_later(
        call,
        [scope, handoffs, args = std::move(args).value(), window = call.window,
         document = std::string(call.document)]() -> Result<Json> {
          auto file = scope->open_file_to_read(args.first.page());
          if (!file) return file.error_passed();
          auto token = handoffs->add(HandedFile{std::move(file->fd), file->size}, window, document);
          if (!token) return token.error_passed();
          return Json{{"stream", std::string(kLocalOrigin) + kFileStreamPath + *token}};
        });
  });
  for (const Entry& entry : kOperations) {
    const std::string command = std::string("fs.") + entry.name;
    channel.add_service(command, [scope, command, &entry](ServiceCall& call) {
      auto args = read_args(command, call.args, entry.paths, entry.option);
      if (!args) return call.reply.reject(std::move(args).take_error());
      std::string data;
      if (entry.takes_data) {
        auto read = read_data(command, call.args);
        if (!read) return call.reply.reject(std::move(read).take_error());
        data = std::move(read).value();
      }
      // The data is moved once into the task; a std::function must stay copyable.
      auto owned = std::make_shared<std::string>(std::move(data));
      answer_later(call, [scope, args = std::move(args).value(), owned, &entry]() {
        return entry.operation(*scope, args, std::move(*owned));
      });
    });
  }
}

}  // namespace talvora::shell::services
