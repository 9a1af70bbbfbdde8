/*
 * Starts the one program the shell scope allows, streams its output to the page as events, passes
 * input to it, and kills it on request or when the page's document goes; it also opens allowed
 * addresses with the system's handler. spawn checks every argument, starts the program in its own
 * process group and registers a Child under its pid in the shared Children map. Each Child is
 * driven from the main loop by watches on its pipes, an exit watch that peeks at the exit without
 * reaping, and a kill grace timer; maybe_close emits the single close event, then maybe_reap reaps
 * the leader and queues its removal from the map.
 */
#include "shell/services/shell_service.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/args.h"
#include "shell/channel.h"
#include "shell/services/quoted.h"
#include "shell/services/shell_scope.h"

namespace talvora::shell::services {
namespace {

// Each readiness of a pipe reads at most this much, in one read, before returning to the main
// loop.
constexpr size_t kReadSize = 64 * 1024;
// As for a streamed body: reading pauses while this much of a child's output waits for the page.
constexpr size_t kPauseAbove = size_t{4} << 20;
// Well below the pause mark, so reading does not switch on and off with every delivery.
constexpr size_t kResumeBelow = size_t{1} << 20;
// How long a killed command's process group has after SIGTERM before SIGKILL.
constexpr guint kKillGraceMs = 2000;
// Without a pidfd (a kernel or filter that refuses one), how often to look for the exit.
constexpr guint kExitPollMs = 50;

// How many bytes at the end of `data` begin a UTF-8 sequence that the next read completes.
size_t incomplete_tail(std::string_view data) {
  // Looks back over at most three bytes for the lead byte of the last sequence. Example: data
  // ending 0xE2 0x82 finds the lead 0xE2 two bytes back needing three, so 2 bytes wait; data
  // ending 0xE2 0x82 0xAC is complete, so 0. When no lead byte is found, nothing is held back.
  const size_t n = data.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

struct Child;

// The output of one child that the page has not had yet.
class OutputBacklog final : public Backlog {
 public:
  // Holds the child weakly: the child owns this backlog, so a strong pointer would keep both alive
  // for ever.
  explicit OutputBacklog(std::weak_ptr<Child> child) : child_(std::move(child)) {}
  // The emitter reports bytes queued for the page here and delivered ones below; the difference
  // decides pausing.
  void queued(size_t bytes) override { pending_ += bytes; }
  void delivered(size_t bytes) override;
  size_t pending() const { return pending_; }

 private:
  std::weak_ptr<Child> child_;
  size_t pending_ = 0;  // main thread only: the children emit from it
};

struct Stream {
  int fd = -1;
  // Source id of the read watch, 0 when there is none; on_readable clears it when it removes
  // itself.
  guint watch = 0;
  std::string carry;  // the start of a UTF-8 sequence cut by a read
  // "stdout" or "stderr": the kind of every event read from this pipe.
  const char* kind;
};

// One command: the shell and everything it started, in a process group led by the shell. The
// leader is left unreaped (a zombie at worst) until the close has been emitted and no kill is
// under way, so that its pid, which names the group, cannot be another process's while we may
// still signal it.
struct Child : std::enable_shared_from_this<Child> {
  // Which window and document started the child: only they can write to it or kill it, and their
  // going kills it.
  uint64_t window = 0;
  std::string document;
  GPid pid = 0;
  // From pidfd_open, readable once the leader exits; -1 when refused, which switches the exit
  // watch to polling.
  int pidfd = -1;
  // Id of the kill grace timer while it runs; maybe_reap waits for it, since the timer still
  // signals the group.
  guint grace = 0;
  // Set by the first terminate, so later kills add nothing.
  bool killing = false;
  // Set once SIGKILL has gone to the group; from then on the close no longer waits for the pipes.
  bool group_killed = false;
  // Once reaped, the pid may name another process, so no signal is sent to it any more.
  bool reaped = false;
  std::string event;
  // Chosen by encoding "raw": output goes out as bytes, with no UTF-8 carry.
  bool raw = false;
  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<OutputBacklog> backlog;
  Stream out{-1, 0, {}, "stdout"}, err{-1, 0, {}, "stderr"};
  // Write end of the child's stdin, made non-blocking in spawn; -1 once closed.
  int in = -1;
  guint in_watch = 0;
  // Input accepted from the page but not yet taken by the pipe.
  std::string to_write;
  std::optional<siginfo_t> ended;  // how the leader ended, read without reaping it
  // True while both read watches are removed because too much output waits for the page.
  bool paused = false;
  bool closed = false;
  // Removes the child from Children; emptied by maybe_reap, so it runs once.
  std::function<void(GPid)> forget;

  // In text mode the dump replaces bytes that are not UTF-8 with U+FFFD; the carry kept by
  // on_readable stops a sequence cut between two reads from being replaced that way.
  void emit(const char* kind, std::string data) {
    if (raw) {
      const std::string head = std::string(R"({"kind":")") + kind + R"(","data":)";
      // Carries the bytes between a JSON head and tail, together with a writer that builds the
      // same object with data as an array of byte numbers.
      BytesPayload payload{head,
                           {reinterpret_cast<const uint8_t*>(data.data()), data.size()},
                           "}",
                           [&](std::string& o) {
                             Json bytes = Json::array();
                             for (unsigned char c : data) bytes.push_back(c);
                             o += Json{{"kind", kind}, {"data", bytes}}.dump();
                           },
                           "data"};
      (void)emitter->emit_bytes(event, payload, backlog);
      return;
    }
    const Json payload{{"kind", kind}, {"data", std::move(data)}};
    (void)emitter->emit(
        event,
        [&](std::string& o) { o += payload.dump(-1, ' ', false, Json::error_handler_t::replace); },
        backlog);
  }

  // Skips a closed or already watched pipe, so resume can call it for both streams. The context
  // holds the child weakly and the stream by address, which stays valid while the child lives;
  // GLib deletes the context when the source goes.
  void watch(Stream& s) {
    if (s.fd < 0 || s.watch != 0) return;
    using Context = std::pair<std::weak_ptr<Child>, Stream*>;
    s.watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, s.fd,
                                 static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &Child::on_readable, new Context(weak_from_this(), &s),
                                 [](gpointer p) { delete static_cast<Context*>(p); });
  }
  // Keeps watch at 0 after removal, so a second unwatch removes nothing.
  static void unwatch(Stream& s) {
    if (s.watch != 0) g_source_remove(s.watch);
    s.watch = 0;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* ctx = static_cast<std::pair<std::weak_ptr<Child>, Stream*>*>(data);
    auto self = ctx->first.lock();
    if (!self) return G_SOURCE_REMOVE;
    Stream& s = *ctx->second;
    char buffer[kReadSize];
    const ssize_t got = read(s.fd, buffer, sizeof buffer);
    if (got > 0) {
      // Puts the bytes held back from the last read in front, so a sequence cut across two reads
      // goes out whole.
      std::string chunk = std::move(s.carry);
      chunk.append(buffer, static_cast<size_t>(got));
      s.carry.clear();
      if (!self->raw) {
        const size_t tail = incomplete_tail(chunk);
        s.carry = chunk.substr(chunk.size() - tail);
        chunk.resize(chunk.size() - tail);
      }
      if (!chunk.empty()) self->emit(s.kind, std::move(chunk));
      // Checked after emitting, so one read can push pending a little past 4 MiB before reading
      // stops.
      if (self->backlog->pending() > kPauseAbove) self->pause();
      return G_SOURCE_CONTINUE;
    }
    // No data yet: the watch stays for the next readiness.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    // End of output or a read error: whatever was held back goes out as it is, since no later byte
    // can complete it.
    if (!s.carry.empty()) self->emit(s.kind, std::move(s.carry));
    s.carry.clear();
    close(s.fd);
    s.fd = -1;
    // Returning G_SOURCE_REMOVE removes the source, so the id is cleared without g_source_remove.
    s.watch = 0;
    // This may be the last pipe the close was waiting for.
    self->maybe_close();
    return G_SOURCE_REMOVE;
  }

  void pause() {
    paused = true;
    unwatch(out);
    unwatch(err);
  }
  void resume() {
    // Only a paused child resumes, and watch skips pipes that are already closed.
    if (!paused) return;
    paused = false;
    watch(out);
    watch(err);
  }

  // Exactly one close, once the program has ended and both of its outputs are read to the end,
  // or its whole group has been killed: a process that left the group may hold the pipes for ever.
  void maybe_close() {
    if (closed || !ended || ((out.fd >= 0 || err.fd >= 0) && !group_killed)) return;
    closed = true;
    for (Stream* s : {&out, &err}) {
      unwatch(*s);
      if (s->fd >= 0) close(s->fd);
      s->fd = -1;
    }
    Json code, signal;
    // si_status is the exit code for a normal exit and the signal number for a killed one; when
    // the leader was reaped elsewhere, info is zeroed, so code and signal both stay null.
    if (ended->si_code == CLD_EXITED) code = ended->si_status;
    if (ended->si_code == CLD_KILLED || ended->si_code == CLD_DUMPED) signal = ended->si_status;
    const Json payload{{"kind", "close"}, {"data", {{"code", code}, {"signal", signal}}}};
    (void)emitter->emit(
        event, [&](std::string& o) { o += payload.dump(); }, backlog);
    // Once closed, input is dropped: the pipe is closed and unwritten data is discarded.
    stop_input();
    maybe_reap();
  }

  void maybe_reap() {
    // Reaps only after the close, with no grace timer left to signal the group, and only once,
    // since forget is emptied below.
    if (!closed || grace != 0 || !forget) return;
    if (!reaped) {
      siginfo_t info{};
      // Without WNOWAIT this reaps the leader; from here on its pid may be reused.
      waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
      reaped = true;
    }
    if (pidfd >= 0) close(pidfd);
    pidfd = -1;
    std::exchange(forget, nullptr)(pid);
  }

  // Watches the pidfd when there is one and otherwise polls every 50 ms; both call check_exit
  // until it returns G_SOURCE_REMOVE.
  void watch_exit() {
    auto* self = new std::weak_ptr<Child>(weak_from_this());
    const auto drop = [](gpointer p) { delete static_cast<std::weak_ptr<Child>*>(p); };
    if (pidfd >= 0) {
      g_unix_fd_add_full(
          G_PRIORITY_DEFAULT, pidfd, G_IO_IN,
          [](gint, GIOCondition, gpointer data) { return Child::check_exit(data); }, self, drop);
    } else {
      g_timeout_add_full(G_PRIORITY_DEFAULT, kExitPollMs, &Child::check_exit, self, drop);
    }
  }

  static gboolean check_exit(gpointer data) {
    auto self = static_cast<std::weak_ptr<Child>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    siginfo_t info{};
    // WNOWAIT reads how the leader ended while leaving it a zombie, so its pid keeps naming the
    // group for terminate; with WNOHANG, si_pid 0 means it is still running.
    if (waitid(P_PID, static_cast<id_t>(self->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return G_SOURCE_CONTINUE;
      // Something else reaped it: how it ended is lost, and its pid may be another's by now.
      info = siginfo_t{};
      self->reaped = true;
    } else if (info.si_pid == 0) {
      return G_SOURCE_CONTINUE;
    }
    self->ended = info;
    self->maybe_close();
    return G_SOURCE_REMOVE;
  }

  // SIGTERM to the whole group now, SIGKILL to what is left of it after the grace.
  void terminate() {
    // The negative pid below signals the whole group, which spawn's setpgid(0, 0) gave the
    // leader's pid as its id. A reaped child is not signalled, and a second kill keeps the first
    // grace.
    if (reaped || killing) return;
    killing = true;
    ::kill(-pid, SIGTERM);
    // grace holds the timer's id so maybe_reap waits. When the timer fires it clears grace, sends
    // SIGKILL unless the leader was reaped, and calls maybe_close and then maybe_reap, the latter
    // for a child that had already closed and whose reap waited on the timer.
    grace = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kKillGraceMs,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<Child>*>(data)->lock()) {
            self->grace = 0;
            if (!self->reaped) ::kill(-self->pid, SIGKILL);
            self->group_killed = true;
            self->maybe_close();
            self->maybe_reap();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<Child>(weak_from_this()),
        [](gpointer p) { delete static_cast<std::weak_ptr<Child>*>(p); });
  }

  void stop_input() {
    if (in_watch != 0) g_source_remove(in_watch);
    in_watch = 0;
    if (in >= 0) close(in);
    in = -1;
    to_write.clear();
  }

  // Writes as much as the pipe takes and keeps the watch while data remains. An error or hang-up
  // condition, or a write failing other than with EAGAIN or EINTR, drops the rest; input sent
  // later starts a new watch through write_input.
  static gboolean on_writable(gint, GIOCondition condition, gpointer data) {
    auto self = static_cast<std::weak_ptr<Child>*>(data)->lock();
    if (!self) return G_SOURCE_REMOVE;
    if ((condition & (G_IO_ERR | G_IO_HUP)) == 0 && !self->to_write.empty()) {
      const ssize_t put = write(self->in, self->to_write.data(), self->to_write.size());
      if (put > 0) self->to_write.erase(0, static_cast<size_t>(put));
      if (put >= 0 || errno == EAGAIN || errno == EINTR) {
        if (!self->to_write.empty()) return G_SOURCE_CONTINUE;
        self->in_watch = 0;
        return G_SOURCE_REMOVE;
      }
    }
    // The program no longer reads its input.
    self->in_watch = 0;
    self->to_write.clear();
    return G_SOURCE_REMOVE;
  }

  void write_input(std::string data) {
    to_write += data;
    // Starts a watch only when none runs and the pipe is open; otherwise the running watch also
    // writes the new data.
    if (in_watch != 0 || in < 0) return;
    in_watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, in,
                                  static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                  &Child::on_writable, new std::weak_ptr<Child>(weak_from_this()),
                                  [](gpointer p) { delete static_cast<std::weak_ptr<Child>*>(p); });
  }
};

// min keeps pending_ from wrapping when more is reported delivered than was queued. Example:
// paused at 4.5 MiB pending, deliveries bring it under 1 MiB, and both reads resume.
void OutputBacklog::delivered(size_t bytes) {
  pending_ -= std::min(bytes, pending_);
  if (pending_ < kResumeBelow)
    if (auto child = child_.lock()) child->resume();
}

// Every live child by pid, kept until its forget callback removes it after the reap.
struct Children {
  std::map<GPid, std::shared_ptr<Child>> live;

  // The child that `pid` names, when the calling document started it: a page can reach no other
  // process.
  Child* find(const ServiceCall& call, const ArgReader& reader) {
    // A missing pid, or one that is not an integer, finds nothing, just like the pid of another
    // page's child.
    const Json* pid = reader.find("pid");
    if (pid == nullptr || !pid->is_number_integer()) return nullptr;
    auto it = live.find(pid->get<GPid>());
    if (it == live.end() || it->second->window != call.window ||
        it->second->document != call.document)
      return nullptr;
    return it->second.get();
  }

  // Only terminates; each entry goes once its child closes and is reaped.
  void document_gone(uint64_t window, const std::string& document) {
    for (auto& [pid, child] : live)
      if (child->window == window && child->document == document) child->terminate();
  }
};

// A missing or null list gives no arguments; each item must be a string without NUL.
Result<std::vector<std::string>> read_strings(const ArgReader& reader, const char* name) {
  std::vector<std::string> out;
  const Json* list = reader.find(name);
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return reader.invalid_type(name, *list, "a sequence");
  for (const Json& item : *list) {
    if (!item.is_string()) return reader.invalid_type(name, item, "a string");
    // An argument is a C string: a NUL would cut it short without a word.
    if (item.get_ref<const std::string&>().find('\0') != std::string::npos)
      return reader.invalid_value(name, item, "a string without NUL");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// data is a string, sent as its bytes, or an array of integers from 0 to 255; for example, [104,
// 105] writes "hi". A negative or fractional item fails as not a byte.
Result<std::string> read_input(const ArgReader& reader) {
  const Json* data = reader.find("data");
  if (data != nullptr && data->is_string()) return data->get<std::string>();
  if (data == nullptr || !data->is_array())
    return reader.invalid_type("data", data ? *data : Json(), "a string or bytes");
  std::string bytes;
  for (const Json& b : *data) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
      return reader.invalid_value("data", b, "a byte");
    bytes += static_cast<char>(b.get<uint64_t>());
  }
  return bytes;
}

// Checks the arguments in order and rejects at the first bad one, before anything starts; then
// starts the program and answers with its pid.
void spawn(Children& children, PageChannel& channel, ServiceCall& call) {
  const std::string command = "shell.spawn";
  const ArgReader reader(command, call.args);
  auto name = reader.text("program");
  if (!name) return call.reply.reject(name.error());
  // The scope first: a refused name starts nothing.
  auto program = program_for(*name);
  if (!program) return call.reply.reject(program.error());
  auto args = read_strings(reader, "args");
  if (!args) return call.reply.reject(args.error());
  auto event = reader.text("event");
  if (!event) return call.reply.reject(event.error());
  auto cwd = reader.optional_text("cwd");
  if (!cwd) return call.reply.reject(cwd.error());
  if (*cwd && (*cwd)->find('\0') != std::string::npos)
    return call.reply.reject(
        reader.invalid_value("cwd", Json(**cwd), "a path without NUL").message);
  auto encoding = reader.optional_text("encoding");
  if (!encoding) return call.reply.reject(encoding.error());
  if (*encoding && **encoding != "raw" && **encoding != "utf-8")
    return call.reply.reject(
        reader.invalid_value("encoding", Json(**encoding), "\"utf-8\" or \"raw\"").message);
  // Starts from this process's environment, and each env entry replaces or adds one variable.
  // g_environ_setenv takes the array and returns the one to keep, hence release, then reset.
  std::unique_ptr<char*, decltype(&g_strfreev)> envp(g_get_environ(), g_strfreev);
  if (const Json* env = reader.find("env"); env != nullptr && !env->is_null()) {
    if (!env->is_object())
      return call.reply.reject(reader.invalid_type("env", *env, "a map").message);
    for (const auto& [key, value] : env->items()) {
      if (!value.is_string())
        return call.reply.reject(reader.invalid_type("env", value, "a string").message);
      // The environment is NUL-terminated "KEY=VALUE" entries: anything else would change
      // another variable or none.
      if (key.empty() || key.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
        return call.reply.reject(
            reader.invalid_value("env", Json(key), "a name that is not empty, without \"=\" or NUL")
                .message);
      if (value.get_ref<const std::string&>().find('\0') != std::string::npos)
        return call.reply.reject(reader.invalid_value("env", value, "a value without NUL").message);
      envp.reset(g_environ_setenv(envp.release(), key.c_str(),
                                  value.get_ref<const std::string&>().c_str(), TRUE));
    }
  }
  // Taken before starting, so a window that is gone starts nothing.
  auto emitter = channel.emitter(call.window);
  if (!emitter) return call.reply.reject("the window is gone");
  // argv[0] is the program from program_for, followed by the page's arguments; the pointers point
  // into strings that live until spawn returns.
  std::vector<char*> argv{program->data()};
  for (auto& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto child = std::make_shared<Child>();
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the reaping to maybe_reap; the child setup runs setpgid(0, 0)
  // in the new process before exec, making it leader of a group whose id is its pid.
  const gboolean started = g_spawn_async_with_pipes(
      *cwd ? (*cwd)->c_str() : nullptr, argv.data(), envp.get(),
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
      [](gpointer) { setpgid(0, 0); }, nullptr, &child->pid, &child->in, &child->out.fd,
      &child->err.fd, &error);
  envp.reset();
  if (!started) {
    std::string text = "failed to start " + services::quoted(*name) + ": " + error->message;
    g_error_free(error);
    return call.reply.reject(text);
  }
  // on_writable needs a non-blocking stdin, so that a full pipe returns EAGAIN instead of stalling
  // the main loop.
  g_unix_set_fd_nonblocking(child->in, TRUE, nullptr);
  child->window = call.window;
  child->document = std::string(call.document);
  child->event = std::move(*event);
  child->raw = *encoding && **encoding == "raw";
  child->emitter = std::move(emitter);
  child->backlog = std::make_shared<OutputBacklog>(child);
  // Captures the Children by reference; the shared_ptr held by the services' lambdas keeps it
  // alive.
  child->forget = [&children, which = child.get()](GPid pid) {
    // Let go once reaped, outside the callbacks of this child; the pid may name a newer child by
    // then.
    struct Gone {
      Children* children;
      GPid pid;
      Child* child;
    };
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* gone = static_cast<Gone*>(data);
          auto it = gone->children->live.find(gone->pid);
          // Erases only this same Child, since by now the pid may have been given to a newer child
          // in the map.
          if (it != gone->children->live.end() && it->second.get() == gone->child)
            gone->children->live.erase(it);
          delete gone;
          return G_SOURCE_REMOVE;
        },
        new Gone{&children, pid, which});
  };
  // The leader is unreaped, so its pid cannot have been reused and the pidfd names this child; -1
  // on failure selects polling.
  child->pidfd = static_cast<int>(syscall(SYS_pidfd_open, child->pid, 0));
  child->watch(child->out);
  child->watch(child->err);
  child->watch_exit();
  const GPid pid = child->pid;
  // The map holds the child's only strong pointer; its callbacks and backlog hold weak ones.
  children.live[pid] = std::move(child);
  call.reply.resolve(Json{{"pid", pid}});
}

}  // namespace

void add_shell_services(PageChannel& channel) {
  // One map shared by the document-gone hook and every service that finds children.
  auto children = std::make_shared<Children>();
  channel.on_document_gone([children](uint64_t window, const std::string& document) {
    children->document_gone(window, document);
  });
  channel.add_service("shell.open", [](ServiceCall& call) {
    const ArgReader reader("shell.open", call.args);
    auto address = reader.text("path");
    if (!address) return call.reply.reject(address.error());
    if (auto allowed = check_open(*address); !allowed) return call.reply.reject(allowed.error());
    GError* error = nullptr;
    // error may stay null on failure, so the text falls back to "no handler".
    if (!g_app_info_launch_default_for_uri(address->c_str(), nullptr, &error)) {
      std::string text = "failed to open " + services::quoted(*address) + ": " +
                         (error ? error->message : "no handler");
      if (error) g_error_free(error);
      return call.reply.reject(text);
    }
    call.reply.resolve(Json());
  });
  channel.add_service("shell.spawn",
                      [children, &channel](ServiceCall& call) { spawn(*children, channel, call); });
  channel.add_service("shell.write", [children](ServiceCall& call) {
    const ArgReader reader("shell.write", call.args);
    Child* child = children->find(call, reader);
    // A child whose input is already closed counts as no child.
    if (child == nullptr || child->in < 0) return call.reply.reject("no such child process");
    auto data = read_input(reader);
    if (!data) return call.reply.reject(data.error());
    child->write_input(std::move(*data));
    call.reply.resolve(Json());
  });
  channel.add_service("shell.kill", [children](ServiceCall& call) {
    Child* child = children->find(call, ArgReader("shell.kill", call.args));
    if (child == nullptr) return call.reply.reject("no such child process");
    // Resolves at once; the close event follows when the group has ended.
    child->terminate();
    call.reply.resolve(Json());
  });
}

}  // namespace talvora::shell::services
