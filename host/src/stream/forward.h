// Forwarding a response body, or the text of a failed send, to the page as "stream-response"
// events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "shell/command.h"

namespace talvora::stream {

// When one request's events waiting for the main thread exceed `pause_above` bytes of event text,
// reading its body pauses; it resumes once they are down to `resume_below`.
struct FlowLimits {
  size_t pause_above = size_t{4} << 20;
  size_t resume_below = size_t{1} << 20;
};

// The bytes of one body's events that the page has not had yet, and the pause of the body's
// reading that they cause.
class BodyBacklog final : public shell::Backlog {
 public:
  explicit BodyBacklog(FlowLimits limits) : limits_(limits) {}

  void queued(size_t bytes) override;
  void delivered(size_t bytes) override;

  // The transfer to resume; until it is known a resume is only remembered.
  void attach(std::shared_ptr<net::Transfer> transfer);
  // Called on the loop thread after each piece's event: whether the reading must pause now.
  bool should_pause();
  // The body has ended: nothing is resumed any more.
  void detach();

 private:
  const FlowLimits limits_;
  std::mutex mutex_;
  size_t pending_ = 0;
  bool paused_ = false;
  bool resume_owed_ = false;  // a resume came before the transfer was attached
  bool ended_ = false;
  std::shared_ptr<net::Transfer> transfer_;
};

// forward_stream_body: lives from the head of the final response to the end of its body and
// emits one chunk event per piece, then the end event. It runs on the HTTP client's loop thread
// rather than as runtime tasks: an emit only formats the payload (about 11 us for a 16 KiB piece)
// and queues it, so each piece goes out straight from the client's buffer, in order, with no copy,
// no per-request queue to keep the order and no wake-up of a worker. A hand-over would only pay
// once the loop thread's formatting, not the page, were the limit.
class BodyForwarder {
 public:
  BodyForwarder(uint32_t request_id, std::shared_ptr<shell::EventEmitter> window, std::string event,
                std::shared_ptr<BodyBacklog> backlog);

  net::BodyAction on_piece(std::string_view piece);
  void on_error(std::string_view text);
  void on_end();

 private:
  uint32_t request_id_;
  std::shared_ptr<shell::EventEmitter> window_;
  std::string event_;
  std::shared_ptr<BodyBacklog> backlog_;
};

// Emits the error text as one chunk, then the end event.
void forward_stream_error(uint32_t request_id, std::shared_ptr<shell::EventEmitter> window,
                          std::string event, std::string text);

}  // namespace talvora::stream
