#include "update/updater.h"

#include <charconv>
#include <chrono>

#include "net/http_client.h"
#include "platform/runtime.h"
#include "update/install.h"

namespace talvora::update {

// The request in flight, so that a stop may come from any thread, even before the client has
// handed out its handle.
struct Updater::Transfer {
  void attach(std::shared_ptr<net::Transfer> handle) {
    std::lock_guard lock(mutex);
    this->handle = std::move(handle);
    if (stop_asked) this->handle->cancel();
  }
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
  bool stopped_by_user = false;
};

namespace {

std::string size_text(uint64_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                : std::to_string(bytes) + " bytes";
}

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
                                   std::chrono::seconds stall,
                                   std::shared_ptr<std::string> refused) {
  net::ClientSettings settings;
  settings.stall_timeout = stall;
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
    if (!refused->empty()) return self->nothing("update check: " + *refused);
    self->nothing("update check: the update server cannot be reached: " + text);
  }
  void on_head(net::ResponseHead head) override { status = head.status; }
  net::BodyAction on_body(std::string_view piece) override {
    if (!failure.empty()) return net::BodyAction::kContinue;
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
    if (failure.empty()) failure = "update check: the update manifest was cut short: " + text;
  }
  void on_end() override {
    if (!failure.empty()) return self->nothing(std::move(failure));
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

struct PackageFetch final : net::ResponseHandler {
  using Clock = std::chrono::steady_clock;

  PackageFetch(std::shared_ptr<Updater> updater, std::shared_ptr<Updater::Transfer> transfer,
               std::unique_ptr<StagedFile> staged)
      : self(std::move(updater)), transfer(std::move(transfer)), staged(std::move(staged)) {}

  void on_send_failed(std::string text) override {
    failure = "the download could not be started: " + text;
    on_end();
  }
  void on_head(net::ResponseHead head) override {
    const uint64_t limit = self->settings_.package_limit;
    total = content_length(head);
    if (head.status != 200) {
      stop("the download server answered with status " + std::to_string(head.status));
    } else if (total && *total > limit) {
      stop("the update is larger than " + size_text(limit));
    }
  }
  net::BodyAction on_body(std::string_view piece) override {
    if (!failure.empty()) return net::BodyAction::kContinue;
    if (staged->size() + piece.size() > self->settings_.package_limit)
      return stop("the update is larger than " + size_text(self->settings_.package_limit));
    if (auto written = staged->append(piece); !written) return stop(written.error());
    if (const auto now = Clock::now(); now - last_progress >= std::chrono::milliseconds(100)) {
      last_progress = now;
      self->tell(
          [received = staged->size(), total = total](Ui& ui) { ui.progress(received, total); });
    }
    return net::BodyAction::kContinue;
  }
  void on_error(std::string text) override {
    if (failure.empty()) failure = "the download broke off: " + text;
  }
  void on_end() override {
    if (transfer->by_user()) {
      staged.reset();
      return;
    }
    if (!failure.empty()) {
      staged.reset();  // the partial file goes before anyone hears of the failure
      return self->fail(std::move(failure));
    }
    self->tell(
        [received = staged->size(), total = total](Ui& ui) { ui.progress(received, total); });
    platform::spawn(
        [self = self, staged = std::shared_ptr<StagedFile>(std::move(staged))]() mutable {
          self->finish_download(std::move(staged));
        });
  }

  net::BodyAction stop(std::string text) {
    failure = std::move(text);
    transfer->stop(false);
    return net::BodyAction::kContinue;
  }

  std::shared_ptr<Updater> self;
  std::shared_ptr<Updater::Transfer> transfer;
  std::unique_ptr<StagedFile> staged;
  std::optional<uint64_t> total;
  std::string failure;
  Clock::time_point last_progress{};
};

std::shared_ptr<Updater> Updater::create(Settings settings, std::shared_ptr<Ui> ui,
                                         ToMain to_main) {
  return std::shared_ptr<Updater>(
      new Updater(std::move(settings), std::move(ui), std::move(to_main)));
}

void Updater::tell(std::function<void(Ui&)> call) {
  to_main_([ui = ui_, call = std::move(call)] { call(*ui); });
}

void Updater::nothing(std::string line) {
  {
    std::lock_guard lock(mutex_);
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
  if (!client) return nothing("update check: " + client.error());
  transfer->attach(client->send({net::Method::get(), settings_.endpoint, std::nullopt}, handler));
}

void Updater::read_manifest(long status, std::string body) {
  if (status != 200)
    return nothing("update check: the update server answered with status " +
                   std::to_string(status));
  auto release = parse_manifest(body, settings_.platform, settings_.allow_loopback_http);
  if (!release) return nothing("update check: " + release.error());
  if (!release.value())
    return nothing("update check: the update manifest offers nothing for " + settings_.platform);
  if (compare_precedence((*release)->version, settings_.running) <= 0)
    return nothing("update check: " + settings_.running_text +
                   " is up to date (the manifest offers " + (*release)->version_text + ")");
  Release offered = std::move(*release.value());
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kOffered;
    release_ = offered;
  }
  tell([offered = std::move(offered)](Ui& ui) { ui.offer(offered); });
}

void Updater::install() {
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kOffered) return;
    phase_ = Phase::kDownloading;
    transfer_ = std::make_shared<Transfer>();
  }
  platform::spawn([self = shared_from_this()] { self->download(); });
}

void Updater::download() {
  std::shared_ptr<Transfer> transfer;
  net::Url url;
  {
    std::lock_guard lock(mutex_);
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
  transfer->attach(client->send({net::Method::get(), std::move(url), std::nullopt}, handler));
}

void Updater::finish_download(std::shared_ptr<StagedFile> staged) {
  Release release;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kDownloading) return;
    phase_ = Phase::kInstalling;
    release = *release_;
  }
  tell([](Ui& ui) { ui.verifying(); });
  auto installed =
      staged->install(settings_.key, release.signature, release.version, settings_.running);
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
  if (phase_ == Phase::kOffered) {
    phase_ = Phase::kOver;
    return true;
  }
  if (phase_ != Phase::kDownloading) return false;
  phase_ = Phase::kOver;
  transfer_->stop(true);
  return true;
}

}  // namespace talvora::update
