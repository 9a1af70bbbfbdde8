// The page channel: everything the host and the pages say to each other, without GTK. The window
// shell feeds it each page message with the address of the page that the view shows and a way
// back to the very document that sent it; the channel checks the message, routes the call (the
// shell's own services, then "plugin:NAME|COMMAND", then the command handler) and answers through
// that way back. Events travel the same road: a page with listeners keeps one "pull" message
// outstanding, and the channel answers it with the events that its listeners want. So nothing
// meant for one document is ever handed to another, whatever the view navigates to meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.h"

namespace talvora::shell {

class MainQueue;
class Plugin;
class WindowPlacement;

// The way back to the document that sent one message. Main thread only; each is used at most
// once, and one dropped without either call leaves the page's side of it to the web view.
class Responder {
 public:
  virtual ~Responder() = default;
  // Hands the sender its answer text; a message that the host refuses is answered too, with a
  // rejection, so that the page sees every refusal as the same kind of value.
  virtual void answer(std::string text) = 0;
};

// A call of one of the shell's own services ("group.operation").
struct ServiceCall {
  uint64_t window;  // the calling window's id in the channel
  std::string_view document;
  const Json& args;  // always an object
  Reply reply;
};
using Service = std::function<void(ServiceCall&)>;

// The largest message that the channel reads.
inline constexpr size_t kMaxMessageBytes = size_t{256} << 20;

struct ChannelSettings {
  std::string secret;  // the per-run secret that only the page script knows
  CommandHandler handler;
  std::vector<Plugin*> plugins;
  // The live window with a label, for the plugins' commands.
  std::function<WindowPlacement*(const std::string& label)> find_window;
  // A message larger than this is refused before it is parsed.
  size_t max_message_bytes = kMaxMessageBytes;
};

class PageChannel {
 public:
  // One answer to a pull carries at most about this many bytes of events.
  static constexpr size_t kMaxBatchBytes = size_t{4} << 20;

  // `log` takes one line for each message refused before its sender could be told.
  PageChannel(ChannelSettings settings, std::shared_ptr<MainQueue> queue, std::ostream& log);
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Windows, by the id the channel gives them. Main thread only.
  uint64_t add_window(std::string label);
  void remove_window(uint64_t window);
  // The view of `window` now shows another document: its listeners and its events are gone.
  void document_changed(uint64_t window);
  // The emitter of a window, for command calls and the shell's own events.
  std::shared_ptr<EventEmitter> emitter(uint64_t window);
  // Hands `event` to the page of `window` alone, as that window's own event: what the shell
  // itself has to say about one window. Main thread only.
  void notify(uint64_t window, std::string_view event, const Json& payload);

  // One message from the view of `window`, which shows `page_address`. Main thread only.
  void receive(uint64_t window, std::string_view page_address, std::string_view text,
               std::unique_ptr<Responder> responder);
  // A message that the view knows to be larger than max_message_bytes() before it hands its text
  // over: at least `bytes` bytes long. It is refused as an oversized one, unread.
  void receive_oversized(uint64_t window, std::string_view page_address, size_t bytes,
                         std::unique_ptr<Responder> responder);
  size_t max_message_bytes() const;

  // Adds or replaces a service of the shell's own, reached as "group.operation". A call of a group
  // without services is refused as "module os is not enabled"; one of a group that has services
  // but not that one, as "fs > stat is not offered".
  void add_service(std::string name, Service service);
  // Told, on the main thread, each time a window lets go of a document: it navigated away, or the
  // window is gone. Services drop what they keep for that document.
  void on_document_gone(std::function<void(uint64_t window, const std::string& document)> hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The texts of the page protocol, shared by the channel and its tests.
namespace protocol {

// The answer of a settled call: "1" and the value's JSON text, or "0" and the rejection's.
std::string answer_text(const Outcome& outcome);
// The answer to a message that is not a well-formed call: the page script writes it to its
// console, and no promise settles.
std::string console_text(std::string_view text);
// Whether `address` lies under the local origin: the origin itself, or followed by "/", "?" or
// "#".
bool under_local_origin(std::string_view address);

}  // namespace protocol

}  // namespace talvora::shell
