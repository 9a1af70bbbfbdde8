/*
 * check() moves phase_ from kIdle to kChecking and spawns fetch_manifest, whose ManifestFetch
 * handler collects the body and spawns read_manifest, which offers a newer release and sets
 * kOffered. install() moves to kDownloading and spawns download, whose PackageFetch hands body
 * pieces to a PackageWriter; once the last write is done, finish_download verifies and installs
 * through StagedFile. The mutex-guarded phase_ gates each step, so a step arriving in the wrong
 * phase returns without effect, and every message to Ui goes through tell. A shared Transfer
 * carries stop and resume requests to the client's handle, however early they arrive.
 */
#include "update/updater.h"

#include <charconv>
#include <chrono>
#include <deque>

#include "net/http_client.h"
#include "platform/runtime.h"
#include "update/install.h"

namespace talvora::update {

// The request in flight, so that a stop may come from any thread, even before the client has
// handed out its handle.
struct Updater::Transfer {
  // A stop or resume asked before the handle existed is replayed here under the lock, so no
  // request is lost between send and attach.
  void attach(std::shared_ptr<net::Transfer> handle) {
    std::lock_guard lock(mutex);
    this->handle = std::move(handle);
    if (stop_asked) this->handle->cancel();
    if (resume_asked) this->handle->resume();
  }
  void resume() {
    std::lock_guard lock(mutex);
    resume_asked = true;
    if (handle) handle->resume();
  }
  // by_user separates a user's cancel from internal stops (size limits, write failures). The
  // package handler checks it so that it stays silent after a cancel.
  void stop(bool by_user) {
    std::lock_guard lock(mutex);
    stop_asked = true;
    if (by_user) stopped_by_user = true;
    if (handle) handle->cancel();
  }
  bool by_user() {
    std::lock_guard lock(mutex);
    return stopped_by_user;
  }

  std::mutex mutex;
  std::shared_ptr<net::Transfer> handle;
  bool stop_asked = false;
  bool resume_asked = false;
  bool stopped_by_user = false;
};

namespace {

// Only exact multiples of 1 MiB are shown in MiB: 8388608 gives "8 MiB", 1000000 gives "1000000
// bytes".
std::string size_text(uint64_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                : std::to_string(bytes) + " bytes";
}

// Fields match only by the exact lowercase name. A value that is not wholly digits is skipped and
// the next content-length field is tried; with none usable, the size is unknown.
std::optional<uint64_t> content_length(const net::ResponseHead& head) {
  for (const auto& field : head.headers) {
    if (field.name != "content-length") continue;
    uint64_t value = 0;
    const auto& text = field.value;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return std::nullopt;
}

// The client of one fetch, whose redirects obey the updater's address rule. A refused target's
// text is also kept in `refused`, for the handler to tell from a server that cannot be reached.
net::ClientSettings fetch_settings(const net::Url& first, bool allow_loopback_http,
                                   std::chrono::milliseconds stall,
                                   std::shared_ptr<std::string> refused) {
  net::ClientSettings settings;
  settings.stall_timeout = stall;
  // after_https starts from the first URL's scheme and, once any accepted hop is https, stays true
  // for the later redirects of this fetch; mutable lets the lambda carry it from hop to hop.
  settings.redirect_check = [after_https = first.scheme == "https", allow_loopback_http,
                             refused = std::move(refused)](const net::Url& target) mutable {
    auto allowed = check_update_redirect(target, after_https, allow_loopback_http);
    if (!allowed) {
      *refused = allowed.error();
      return allowed;
    }
    after_https = after_https || target.scheme == "https";
    return allowed;
  };
  return settings;
}

}  // namespace

struct ManifestFetch final : net::ResponseHandler {
  ManifestFetch(std::shared_ptr<Updater> updater, std::shared_ptr<Updater::Transfer> transfer)
      : self(std::move(updater)), transfer(std::move(transfer)) {}

  void on_send_failed(std::string text) override {
    // A non-empty refused means the send failed because a redirect was refused.
    if (!refused->empty()) return self->nothing("update check: " + *refused);
    self->nothing("update check: the update server cannot be reached: " + text);
  }
  void on_head(net::ResponseHead head) override { status = head.status; }
  net::BodyAction on_body(std::string_view piece) override {
    // After a failure, later pieces are dropped but kContinue is returned, so the transfer can
    // wind down while the stop takes effect.
    if (!failure.empty()) return net::BodyAction::kContinue;
    // Checked before appending, so body never exceeds the limit: with 1 MiB (1048576), a
    // 1048000-byte body plus a 1000-byte piece fails.
    if (body.size() + piece.size() > self->settings_.manifest_limit) {
      failure = "update check: the update manifest is larger than " +
                size_text(self->settings_.manifest_limit);
      transfer->stop(false);
    } else {
      body += piece;
    }
    return net::BodyAction::kContinue;
  }
  void on_error(std::string text) override {
    // A failure already set, such as the size limit that caused the stop, is kept over the error
    // that follows.
    if (failure.empty()) failure = "update check: the update manifest was cut short: " + text;
  }
  void on_end() override {
    if (!failure.empty()) return self->nothing(std::move(failure));
    // The manifest is parsed on the runtime rather than on the loop thread that serves every
    // transfer.
    platform::spawn([self = self, status = status, body = std::move(body)]() mutable {
      self->read_manifest(status, std::move(body));
    });
  }

  std::shared_ptr<Updater> self;
  std::shared_ptr<Updater::Transfer> transfer;
  std::shared_ptr<std::string> refused = std::make_shared<std::string>();
  long status = 0;
  std::string body;
  std::string failure;
};

// The package's way to disk. The loop thread, which serves every transfer of the process, hands
// each piece over and a task of the runtime writes them in order, so that a slow disk holds up
// this download alone: with more than kHeld bytes waiting, the transfer pauses until the writes
// have caught up by half.
class PackageWriter : public std::enable_shared_from_this<PackageWriter> {
 public:
  // What runs once the last piece is written: the file, and the failure of a write if one failed.
  using Then = std::function<void(std::unique_ptr<StagedFile>, std::string)>;
  // 8 MiB; add pauses the transfer above this, and writes resume it at 4 MiB or below.
  static constexpr uint64_t kHeld = uint64_t{8} << 20;

  PackageWriter(std::unique_ptr<StagedFile> staged, std::shared_ptr<Updater::Transfer> transfer,
                std::function<void(size_t)> before_write)
      : staged_(std::move(staged)),
        transfer_(std::move(transfer)),
        before_write_(std::move(before_write)) {}

  // True when the transfer is to pause; it is resumed from here.
  bool add(std::string_view piece) {
    // After a write failure, pieces are dropped and false is returned, since the transfer is
    // already being stopped.
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return false;
    // The piece is copied into a std::string, because the view's bytes belong to the client and
    // may not outlive this call.
    pieces_.emplace_back(piece);
    waiting_ += piece.size();
    start_writing();
    // paused_ stays set until write_waiting drains to half, so every add in the meantime also
    // returns true.
    if (waiting_ > kHeld) paused_ = true;
    return paused_;
  }

  // After the last add: `then` runs on the runtime once everything has been written.
  void finish(Then then) {
    // If a task is already writing, it runs then_ after draining; otherwise start_writing spawns
    // one that runs it at once.
    std::lock_guard lock(mutex_);
    then_ = std::move(then);
    start_writing();
  }

 private:
  void start_writing() {
    // Only one writing task at a time, which keeps the appends in order and leaves staged_ to a
    // single writer.
    if (writing_) return;
    writing_ = true;
    platform::spawn([self = shared_from_this()] { self->write_waiting(); });
  }

  void write_waiting() {
    std::unique_lock lock(mutex_);
    while (!pieces_.empty()) {
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      const bool skip = !failure_.empty();
      // The lock is released during the write so that add can queue more pieces while the disk is
      // busy.
      lock.unlock();
      std::string error;
      // After a write failure or a user's cancel, the remaining pieces are skipped but still
      // counted off waiting_.
      if (!skip && !transfer_->by_user()) {
        if (before_write_) before_write_(piece.size());
        if (auto written = staged_->append(piece); !written) error = written.error();
      }
      if (!error.empty()) transfer_->stop(false);
      lock.lock();
      waiting_ -= piece.size();
      if (!error.empty() && failure_.empty()) failure_ = std::move(error);
      // The writer resumes the transfer it paused once waiting_ is at most 4 MiB.
      if (paused_ && waiting_ <= kHeld / 2) {
        paused_ = false;
        transfer_->resume();
      }
    }
    // Cleared under the lock before then_ is checked, so an add or finish after this point spawns
    // a fresh task.
    writing_ = false;
    // With no then_ yet, finish has not been called; its own start_writing runs this again.
    if (!then_) return;
    Then then = std::move(then_);
    then_ = nullptr;
    std::string failure = failure_;
    lock.unlock();
    // then_ was cleared above, so it runs at most once, outside the lock, and takes ownership of
    // the file.
    then(std::move(staged_), std::move(failure));
  }

  std::unique_ptr<StagedFile> staged_;  // written by one task at a time
  const std::shared_ptr<Updater::Transfer> transfer_;
  const std::function<void(size_t)> before_write_;
  std::mutex mutex_;
  std::deque<std::string> pieces_;
  uint64_t waiting_ = 0;
  bool writing_ = false;
  bool paused_ = false;
  std::string failure_;
  Then then_;
};

struct PackageFetch final : net::ResponseHandler {
  using Clock = std::chrono::steady_clock;

  PackageFetch(std::shared_ptr<Updater> updater, std::shared_ptr<Updater::Transfer> transfer,
               std::unique_ptr<StagedFile> staged)
      : self(std::move(updater)),
        transfer(std::move(transfer)),
        writer(std::make_shared<PackageWriter>(std::move(staged), this->transfer,
                                               self->settings_.before_write)) {}

  // Goes through on_end so that even a failed start passes through the writer, and the staged file
  // is dropped before fail is told.
  void on_send_failed(std::string text) override {
    failure = "the download could not be started: " + text;
    on_end();
  }
  void on_head(net::ResponseHead head) override {
    const uint64_t limit = self->settings_.package_limit;
    total = content_length(head);
    // A non-200 status or an announced size over the limit stops the transfer before any body is
    // written.
    if (head.status != 200) {
      stop("the download server answered with status " + std::to_string(head.status));
    } else if (total && *total > limit) {
      stop("the update is larger than " + size_text(limit));
    }
  }
  net::BodyAction on_body(std::string_view piece) override {
    if (!failure.empty()) return net::BodyAction::kContinue;
    // Actual bytes are checked as well, since a server may omit or understate Content-Length.
    if (received + piece.size() > self->settings_.package_limit)
      return stop("the update is larger than " + size_text(self->settings_.package_limit));
    received += piece.size();
    const bool pause = writer->add(piece);
    // Progress goes out at most every 100 ms; last_progress starts at the clock's epoch, so the
    // first piece reports at once.
    if (const auto now = Clock::now(); now - last_progress >= std::chrono::milliseconds(100)) {
      last_progress = now;
      self->tell([received = received, total = total](Ui& ui) { ui.progress(received, total); });
    }
    // kPause while the writer holds more than kHeld bytes; the writer itself resumes the transfer
    // through Transfer.
    return pause ? net::BodyAction::kPause : net::BodyAction::kContinue;
  }
  void on_error(std::string text) override {
    if (failure.empty()) failure = "the download broke off: " + text;
  }
  void on_end() override {
    // failure is captured as it stands at the end of the body. The writer may replace it with its
    // own write failure.
    writer->finish(
        [self = self, transfer = transfer, failure = std::move(failure), received = received,
         total = total](std::unique_ptr<StagedFile> staged, std::string write_failure) mutable {
          // After a user's cancel nothing is told; the partial file goes when staged is destroyed.
          if (transfer->by_user()) return;
          if (!write_failure.empty()) failure = std::move(write_failure);
          if (!failure.empty()) {
            staged.reset();  // the partial file goes before anyone hears of the failure
            return self->fail(std::move(failure));
          }
          // A final report with the full count, since throttling may have skipped the last piece.
          self->tell([received, total](Ui& ui) { ui.progress(received, total); });
          self->finish_download(std::shared_ptr<StagedFile>(std::move(staged)));
        });
  }

  // Returns kContinue because the cancel itself ends the transfer.
  net::BodyAction stop(std::string text) {
    failure = std::move(text);
    transfer->stop(false);
    return net::BodyAction::kContinue;
  }

  std::shared_ptr<Updater> self;
  std::shared_ptr<Updater::Transfer> transfer;
  std::shared_ptr<PackageWriter> writer;
  uint64_t received = 0;
  std::optional<uint64_t> total;
  std::string failure;
  Clock::time_point last_progress{};
};

std::shared_ptr<Updater> Updater::create(Settings settings, std::shared_ptr<Ui> ui,
                                         ToMain to_main) {
  // new is needed because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<Updater>(
      new Updater(std::move(settings), std::move(ui), std::move(to_main)));
}

void Updater::tell(std::function<void(Ui&)> call) {
  // The closure captures ui_ by shared_ptr, so the Ui stays alive until the main thread runs it.
  to_main_([ui = ui_, call = std::move(call)] { call(*ui); });
}

void Updater::nothing(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // kOver is never left, and check only starts from kIdle, so an Updater makes at most one
    // check.
    phase_ = Phase::kOver;
  }
  tell([line = std::move(line)](Ui& ui) { ui.nothing_offered(line); });
}

void Updater::fail(std::string text) {
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kOver;
  }
  tell([text = std::move(text)](Ui& ui) { ui.failed(text); });
}

void Updater::check() {
  {
    std::lock_guard lock(mutex_);
    // Only the first of concurrent calls proceeds; the rest return at once.
    if (phase_ != Phase::kIdle) return;
    phase_ = Phase::kChecking;
  }
  platform::spawn([self = shared_from_this()] { self->fetch_manifest(); });
}

void Updater::fetch_manifest() {
  remove_leftover_staged_files(settings_.program_path);
  auto transfer = std::make_shared<Transfer>();
  auto handler = std::make_shared<ManifestFetch>(shared_from_this(), transfer);
  auto client =
      net::HttpClient::create(fetch_settings(settings_.endpoint, settings_.allow_loopback_http,
                                             settings_.manifest_stall, handler->refused));
  // A client that cannot be created ends the check as "nothing" rather than as a failure.
  if (!client) return nothing("update check: " + client.error());
  transfer->attach(client->send({net::Method::get(), settings_.endpoint, std::nullopt}, handler));
}

void Updater::read_manifest(long status, std::string body) {
  if (status != 200)
    return nothing("update check: the update server answered with status " +
                   std::to_string(status));
  auto release = parse_manifest(body, settings_.platform, settings_.allow_loopback_http);
  if (!release) return nothing("update check: " + release.error());
  // An empty optional here means the manifest parsed but has no entry for this platform.
  if (!release.value())
    return nothing("update check: the update manifest offers nothing for " + settings_.platform);
  // Equal or lower precedence offers nothing: running 1.2.0 against a manifest's 1.2.0-rc.1
  // compares as -1.
  if (compare_precedence((*release)->version, settings_.running) <= 0)
    return nothing("update check: " + settings_.running_text +
                   " is up to date (the manifest offers " + (*release)->version_text + ")");
  Release offered = std::move(*release.value());
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kOffered;
    // The release is kept for download and finish_download, which read it under the lock.
    release_ = offered;
  }
  tell([offered = std::move(offered)](Ui& ui) { ui.offer(offered); });
}

void Updater::install() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kOffered) return;
    phase_ = Phase::kDownloading;
    // The Transfer is created under the same lock as the phase change, so a cancel right after
    // install always finds transfer_ set.
    transfer_ = std::make_shared<Transfer>();
  }
  platform::spawn([self = shared_from_this()] { self->download(); });
}

void Updater::download() {
  std::shared_ptr<Transfer> transfer;
  net::Url url;
  {
    std::lock_guard lock(mutex_);
    // A cancel may have ended kDownloading before this task ran; transfer_ was stopped then, so
    // this returns silently.
    if (phase_ != Phase::kDownloading) return;
    transfer = transfer_;
    url = release_->url;
  }
  auto staged = StagedFile::create(settings_.program_path, settings_.unnamed_staging);
  if (!staged) return fail(staged.error());
  auto client = net::HttpClient::create(fetch_settings(url, settings_.allow_loopback_http,
                                                       settings_.package_stall,
                                                       std::make_shared<std::string>()));
  if (!client) return fail(client.error());
  auto handler = std::make_shared<PackageFetch>(
      shared_from_this(), transfer, std::make_unique<StagedFile>(std::move(staged).value()));
  // If a cancel already reached transfer, attach cancels the new handle at once.
  transfer->attach(client->send({net::Method::get(), std::move(url), std::nullopt}, handler));
}

void Updater::finish_download(std::shared_ptr<StagedFile> staged) {
  Release release;
  {
    std::lock_guard lock(mutex_);
    // A cancel that won the race leaves kOver here, and the staged file goes on return. From
    // kInstalling on, cancel returns false.
    if (phase_ != Phase::kDownloading) return;
    phase_ = Phase::kInstalling;
    release = *release_;
  }
  tell([](Ui& ui) { ui.verifying(); });
  auto installed =
      staged->install(settings_.key, release.signature, release.version, settings_.running);
  // The staged file is released before the outcome is told to the user.
  staged.reset();
  if (!installed) return fail(std::move(installed).take_error());
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kOver;
  }
  tell([path = settings_.program_path](Ui& ui) { ui.installed(path); });
}

bool Updater::cancel() {
  std::lock_guard lock(mutex_);
  // An offer is declined without any message to Ui.
  if (phase_ == Phase::kOffered) {
    phase_ = Phase::kOver;
    return true;
  }
  if (phase_ != Phase::kDownloading) return false;
  phase_ = Phase::kOver;
  // stop(true) marks the stop as the user's, so the package handler's completion stays silent.
  transfer_->stop(true);
  return true;
}

}  // namespace talvora::update
