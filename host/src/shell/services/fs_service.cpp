/*
 * Registers the page's "fs." services on a PageChannel, each reading its call's arguments into
 * FsArgs through read_args and doing the work later on the runtime through answer_later against
 * one shared FsScope. The two reads open the file through the scope and hand the open descriptor
 * to FileHandoffs, answering with a stream address that the page then fetches for the bytes. A
 * write arrives whole, or in pieces gathered in a staging file that StagedWrites holds under a
 * session token until a piece without "more" comes. Both handoff stores drop a document's entries
 * when the channel reports that document gone. The other operations are driven by the kOperations
 * table.
 */
#include "shell/services/fs_service.h"

#include <string>
#include <utility>

#include "shell/args.h"
#include "shell/channel.h"
#include "shell/serve.h"
#include "shell/services/file_handoff.h"
#include "shell/services/quoted.h"
#include "shell/services/service_call.h"
#include "shell/services/wire_bytes.h"

namespace talvora::shell::services {
namespace {

// One path of a call, owned so that it can travel to the runtime.
struct OwnedPath {
  std::string path;
  BaseDir base = BaseDir::kNone;
  // The PagePath views `path`, so it is valid only while this OwnedPath lives; that is why the
  // tasks capture FsArgs by value rather than views into the call.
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
  // One baseDir applies to every path of the call; missing or null options mean paths keep
  // BaseDir::kNone.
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
      // The option's name picks the flag it fills: "append" sets `append`, any other name sets
      // `recursive`; an absent option reads as false.
      auto on = inner.optional_flag(option);
      if (!on) return on.error_passed();
      (std::string_view(option) == "append" ? out.append : out.recursive) = on->value_or(false);
    }
  }
  OwnedPath* slot[] = {&out.first, &out.second};
  // Stops at the first null name, so a one-path operation reads only names[0] and leaves `second`
  // empty; copyFile reads fromPath into `first`, then toPath into `second`.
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
  // Anything that is neither text nor wire bytes, such as a number, is reported as the wrong type
  // of "data".
  auto bytes = text_or_wire_bytes(**found);
  if (!bytes) return reader.invalid_type("data", **found, "text or bytes");
  return std::move(*bytes);
}

// A success with no value answers the page with JSON null, so every operation fits the Operation
// signature.
Result<Json> unit(Result<void> result) {
  if (!result) return result.error_passed();
  return Json();
}

using Operation = Result<Json> (*)(const FsScope&, const FsArgs&);

struct Entry {
  const char* name;
  const char* paths[2];  // the members that hold paths
  const char* option;    // the boolean option it reads, if any
  Operation operation;
};

// Each entry becomes the service "fs." + name; `paths` and `option` are exactly what read_args
// reads for it. Handlers keep references to these entries, which this namespace-scope array
// outlives.
const Entry kOperations[] = {
    {"readDir",
     {"path", nullptr},
     nullptr,
     [](const FsScope& s, const FsArgs& a) -> Result<Json> {
       auto entries = s.read_dir(a.first.page());
       if (!entries) return entries.error_passed();
       Json out = Json::array();
       // Entries come in read_dir's order, sorted by name.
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
     [](const FsScope& s, const FsArgs& a) -> Result<Json> {
       return unit(s.copy_file(a.first.page(), a.second.page()));
     }},
    {"mkdir",
     {"path", nullptr},
     "recursive",
     [](const FsScope& s, const FsArgs& a) -> Result<Json> {
       return unit(s.mkdir(a.first.page(), a.recursive));
     }},
    {"removeDir",
     {"path", nullptr},
     "recursive",
     [](const FsScope& s, const FsArgs& a) -> Result<Json> {
       return unit(s.remove_dir(a.first.page(), a.recursive));
     }},
    {"removeFile",
     {"path", nullptr},
     nullptr,
     [](const FsScope& s, const FsArgs& a) -> Result<Json> {
       return unit(s.remove_file(a.first.page()));
     }},
    {"rename",
     {"oldPath", "newPath"},
     nullptr,
     [](const FsScope& s, const FsArgs& a) -> Result<Json> {
       return unit(s.rename(a.first.page(), a.second.page()));
     }},
    {"exists",
     {"path", nullptr},
     nullptr,
     [](const FsScope& s, const FsArgs& a) -> Result<Json> {
       auto found = s.exists(a.first.page());
       if (!found) return found.error_passed();
       // A missing path answers false, but a path outside the scope still rejects.
       return Json(*found);
     }},
};

// A write that the page sends in pieces: the first carries the path, the options and "more", each
// later one the token that the one before it was answered with, and the last lacks "more".
struct StagedWrite {
  platform::UniqueFd fd;
  OwnedPath path;
  bool append = false;
};
using StagedWrites = Handoffs<StagedWrite>;

// Appends this piece to the staging file; the last piece makes write_staged put the whole content
// in place, and any other is filed again under a new token that the page must send with its next
// piece. When the write fails, `staged` is not filed again, so the session ends with this error.
Result<Json> write_piece(const FsScope& scope, StagedWrites& writes, StagedWrite staged,
                         const std::string& data, bool more, uint64_t window,
                         const std::string& document) {
  if (int code = platform::write_all(staged.fd.get(), data.data(), data.size()))
    return make_error("failed to write " + services::quoted(staged.path.path) + ": " +
                      platform::os_error_text(code));
  // The path and its baseDir are the ones read from the first piece.
  if (!more) return unit(scope.write_staged(staged.path.page(), staged.fd.get(), staged.append));
  auto token = writes.add(std::move(staged), window, document);
  if (!token) return token.error_passed();
  return Json{{"session", *token}};
}

void add_write_service(PageChannel& channel, std::shared_ptr<const FsScope> scope) {
  // One store shared by the document-gone callback and the handler, so pieces of a closed document
  // do not linger.
  auto writes = std::make_shared<StagedWrites>();
  channel.on_document_gone([writes](uint64_t window, const std::string& document) {
    writes->drop_document(window, document);
  });
  channel.add_service("fs.writeFile", [scope, writes](ServiceCall& call) {
    static const std::string command = "fs.writeFile";
    static const char* const kPath[2] = {"path", nullptr};
    const ArgReader reader(command, call.args);
    auto more = reader.optional_flag("more");
    if (!more) return call.reply.reject(std::move(more).take_error());
    auto session = reader.optional_text("session");
    if (!session) return call.reply.reject(std::move(session).take_error());
    std::optional<FsArgs> args;
    // Only a first piece, one without a session, reads path and options; later pieces bring only
    // the token and data, and the path and mode come from the stored StagedWrite.
    if (!*session) {
      auto read = read_args(command, call.args, kPath, "append");
      if (!read) return call.reply.reject(std::move(read).take_error());
      args = std::move(read).value();
    }
    auto data = read_data(command, call.args);
    if (!data) return call.reply.reject(std::move(data).take_error());
    // The data is moved once into the task; a std::function must stay copyable.
    auto owned = std::make_shared<std::string>(std::move(data).value());
    answer_later(
        call,
        [scope, writes, owned, args = std::move(args), more = more->value_or(false),
         session = std::move(session).value(), window = call.window,
         document = std::string(call.document)]() -> Result<Json> {
          // The task runs once, so moving the data out of the shared string is safe here.
          std::string bytes = std::move(*owned);
          if (session) {
            // take removes the entry, so a token serves one piece; a token from another window, an
            // expired one or an unknown one all find nothing.
            std::optional<StagedWrite> staged = writes->take(*session, window);
            if (!staged)
              return make_error("failed to write: the pieces written so far are gone (they wait " +
                                std::to_string(StagedWrites::kLifetime.count()) +
                                " seconds for the next)");
            return write_piece(*scope, *writes, std::move(*staged), bytes, more, window, document);
          }
          const PagePath path = args->first.page();
          // A write sent in one piece skips staging and goes straight to write_file or
          // append_file.
          if (!more)
            return unit(args->append ? scope->append_file(path, bytes)
                                     : scope->write_file(path, bytes));
          // The scope is decided here, before any piece is written, so a refused path fails on the
          // first piece.
          auto fd = scope->open_staging(path);
          if (!fd) return fd.error_passed();
          // `more` is known true on this path.
          return write_piece(*scope, *writes,
                             StagedWrite{std::move(fd).value(), args->first, args->append}, bytes,
                             true, window, document);
        });
  });
}

}  // namespace

// Each registered service parses its arguments on the calling side and rejects at once when they
// are malformed; only the file work waits for the runtime.
void add_fs_services(PageChannel& channel, std::shared_ptr<const FsScope> scope,
                     std::shared_ptr<FileHandoffs> handoffs) {
  channel.on_document_gone([handoffs](uint64_t window, const std::string& document) {
    handoffs->drop_document(window, document);
  });
  // The file is opened and held here; its bytes travel as the answer to the page's fetch of the
  // token, so that no copy of the whole file exists in the host.
  using Opener = Result<FsScope::FileToRead> (FsScope::*)(PagePath) const;
  // Member-function pointers let both reads share one handler, differing only in how the file is
  // opened and checked.
  const std::pair<const char*, Opener> reads[] = {
      {"fs.readFile", &FsScope::open_file_to_read},
      {"fs.readTextFile", &FsScope::open_text_file_to_read},
  };
  for (const auto& [name, opener] : reads) {
    channel.add_service(name, [scope, handoffs, command = std::string(name),
                               opener](ServiceCall& call) {
      static const char* const kPath[2] = {"path", nullptr};
      auto args = read_args(command, call.args, kPath, nullptr);
      if (!args) return call.reply.reject(std::move(args).take_error());
      answer_later(call,
                   [scope, handoffs, opener, args = std::move(args).value(), window = call.window,
                    document = std::string(call.document)]() -> Result<Json> {
                     // The opener runs on the runtime, where a refused or failing open becomes the
                     // call's rejection.
                     auto file = ((*scope).*opener)(args.first.page());
                     if (!file) return file.error_passed();
                     auto token = handoffs->add(HandedFile{std::move(file->fd), file->size}, window,
                                                document);
                     if (!token) return token.error_passed();
                     // The answer is kLocalOrigin + kFileStreamPath + token, the address under
                     // which `handoffs` holds the open file for this window and document.
                     return Json{{"stream", std::string(kLocalOrigin) + kFileStreamPath + *token}};
                   });
    });
  }
  add_write_service(channel, scope);
  for (const Entry& entry : kOperations) {
    const std::string command = std::string("fs.") + entry.name;
    // `entry` is captured by reference, which stays valid because kOperations has static storage;
    // `command` is copied so that its text outlives this loop.
    channel.add_service(command, [scope, command, &entry](ServiceCall& call) {
      auto args = read_args(command, call.args, entry.paths, entry.option);
      if (!args) return call.reply.reject(std::move(args).take_error());
      answer_later(call, [scope, args = std::move(args).value(), &entry]() {
        return entry.operation(*scope, args);
      });
    });
  }
}

}  // namespace talvora::shell::services
