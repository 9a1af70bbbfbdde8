/*
 * Carries a response body to the page as events with flow control. BodyBacklog counts the bytes
 * queued to the page and not yet delivered. Once a piece leaves more than pause_above waiting, the
 * transfer is paused, and it is resumed when deliveries bring the count down to resume_below.
 * BodyForwarder emits each piece as a chunk event and, at the end, an end event.
 * forward_stream_error sends an error text the same way, with no backlog. Failed emits only print
 * a diagnostic line.
 */
#include "stream/forward.h"

#include <algorithm>
#include <utility>

#include "stream/diagnostics.h"
#include "stream/records.h"

namespace talvora::stream {
namespace {

constexpr std::string_view kChunkFailed = "Failed to emit chunk payload: ";
constexpr std::string_view kEndFailed = "Failed to emit end payload: ";
constexpr std::string_view kChunkError = "Error chunk: ";

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void emit_chunk(shell::EventEmitter& window, const std::string& event, uint32_t id,
                std::string_view bytes, const std::shared_ptr<shell::Backlog>& backlog) {
  const StreamChunkPayload payload{id, as_bytes(bytes)};
  std::string head;
  chunk_payload_head(id, head);
  // The bytes go out as a head, the raw chunk and kChunkPayloadTail; the lambda gives emit_bytes
  // the full JSON writer as well.
  auto sent = window.emit_bytes(
      event,
      shell::BytesPayload{head, payload.chunk, kChunkPayloadTail,
                          [&payload](std::string& out) { chunk_payload_to_json(payload, out); },
                          "chunk"},
      backlog);
  if (!sent) print_line(kChunkFailed, sent.error());
}

void emit_end(shell::EventEmitter& window, const std::string& event, uint32_t id,
              const std::shared_ptr<shell::Backlog>& backlog) {
  const StreamEndPayload payload{id, 0};
  auto sent = window.emit(
      event, [&payload](std::string& out) { end_payload_to_json(payload, out); }, backlog);
  if (!sent) print_line(kEndFailed, sent.error());
}

}  // namespace

void BodyBacklog::queued(size_t bytes) {
  std::lock_guard lock(mutex_);
  pending_ += bytes;
}

void BodyBacklog::delivered(size_t bytes) {
  std::shared_ptr<net::Transfer> resume;
  {
    std::lock_guard lock(mutex_);
    // Clamped, so that over-reporting cannot wrap pending_ below zero. Example: with resume_below
    // 1000, 1500 pending and 600 delivered gives 900, and a paused body resumes.
    pending_ -= std::min(bytes, pending_);
    if (!paused_ || pending_ > limits_.resume_below) return;
    paused_ = false;
    if (transfer_) {
      resume = transfer_;
    } else {
      // The pause happened before attach, so the resume is owed and attach carries it out.
      resume_owed_ = true;
    }
  }
  // resume() is called after the lock is released.
  if (resume) resume->resume();
}

void BodyBacklog::attach(std::shared_ptr<net::Transfer> transfer) {
  bool owed = false;
  {
    std::lock_guard lock(mutex_);
    // An attach after detach is ignored, so a finished body keeps no transfer.
    if (ended_) return;
    transfer_ = transfer;
    owed = std::exchange(resume_owed_, false);
  }
  if (owed) transfer->resume();
}

bool BodyBacklog::should_pause() {
  std::lock_guard lock(mutex_);
  // Decided under the same lock that delivered() takes, so a drain can't slip between the check
  // and the flag and leave the body paused with nothing left to deliver.
  if (pending_ <= limits_.pause_above) return false;
  paused_ = true;
  return true;
}

void BodyBacklog::detach() {
  std::lock_guard lock(mutex_);
  transfer_.reset();
  ended_ = true;
  // Clearing the flags means no later delivery resumes anything.
  paused_ = false;
  resume_owed_ = false;
}

BodyForwarder::BodyForwarder(uint32_t request_id, std::shared_ptr<shell::EventEmitter> window,
                             std::string event, std::shared_ptr<BodyBacklog> backlog)
    : request_id_(request_id),
      window_(std::move(window)),
      event_(std::move(event)),
      backlog_(std::move(backlog)) {}

net::BodyAction BodyForwarder::on_piece(std::string_view piece) {
  emit_chunk(*window_, event_, request_id_, piece, backlog_);
  // The pause check comes after the chunk has been handed to the emitter, so it counts that chunk.
  return backlog_->should_pause() ? net::BodyAction::kPause : net::BodyAction::kContinue;
}

void BodyForwarder::on_error(std::string_view text) {
  print_line(kChunkError, text);
}

void BodyForwarder::on_end() {
  emit_end(*window_, event_, request_id_, backlog_);
  // Detached after the end event, so that deliveries of the last chunks cannot resume a finished
  // transfer.
  backlog_->detach();
  window_.reset();
}

void forward_stream_error(uint32_t request_id, std::shared_ptr<shell::EventEmitter> window,
                          std::string event, std::string text) {
  // A null backlog: error events are neither counted nor able to pause anything.
  emit_chunk(*window, event, request_id, text, nullptr);
  emit_end(*window, event, request_id, nullptr);
}

}  // namespace talvora::stream
