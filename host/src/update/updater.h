// The update check and the signed self-update: fetch the manifest, offer a newer release, then
// download, verify and install it. Nothing here waits: the manifest is fetched from a task of the
// async runtime, transfers run on the HTTP client's loop, verification and installation on the
// runtime again, and every word for the user goes to the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/url.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace talvora::update {

class StagedFile;

struct Settings {
  net::Url endpoint;
  PublicKey key;
  std::string running_text;
  SemanticVersion running;
  std::string platform;      // the manifest's key for this build
  std::string program_path;  // the file an update replaces
  bool allow_loopback_http = false;
  // False stages the download in a named file where an unnamed one could be had, as on a file
  // system without them.
  bool unnamed_staging = true;
  // Runs before each piece of the package is written to disk, where the write runs: a test makes
  // the disk slow with it.
  std::function<void(size_t bytes)> before_write;
  uint64_t manifest_limit = uint64_t{1} << 20;
  uint64_t package_limit = uint64_t{512} << 20;
  // How long the manifest's and the package's transfers may go without a byte before they give up.
  std::chrono::milliseconds manifest_stall{15000};
  std::chrono::milliseconds package_stall{30000};
};

// What the user hears of; every call is made on the main thread.
class Ui {
 public:
  virtual ~Ui() = default;
  // A newer release: ask before anything is installed.
  virtual void offer(const Release& release) = 0;
  // The check found nothing to install, or could not be made: one line for standard error.
  virtual void nothing_offered(const std::string& line) = 0;
  // Bytes of the package so far, and its size when the server told it.
  virtual void progress(uint64_t received, std::optional<uint64_t> total) = 0;
  // The download is complete and being verified; from now on it cannot be stopped.
  virtual void verifying() = 0;
  // The update could not be installed; the program file is as it was.
  virtual void failed(const std::string& text) = 0;
  // The verified update has replaced the program file.
  virtual void installed(const std::string& program_path) = 0;
};

// Runs a closure on the main thread.
using ToMain = std::function<void(std::function<void()>)>;

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> create(Settings settings, std::shared_ptr<Ui> ui, ToMain to_main);

  // Starts the check; returns at once.
  void check();
  // After an offer: downloads, verifies and installs it. Returns at once.
  void install();
  // Stops a download; its partial file is removed and nothing else happens. False once the
  // package is being verified or installed, when it is too late to stop.
  bool cancel();

  struct Transfer;

 private:
  Updater(Settings settings, std::shared_ptr<Ui> ui, ToMain to_main)
      : settings_(std::move(settings)), ui_(std::move(ui)), to_main_(std::move(to_main)) {}

  friend struct ManifestFetch;
  friend struct PackageFetch;
  void fetch_manifest();
  void read_manifest(long status, std::string body);
  void download();
  void finish_download(std::shared_ptr<StagedFile> staged);
  void tell(std::function<void(Ui&)> call);
  void nothing(std::string line);
  void fail(std::string text);

  const Settings settings_;
  const std::shared_ptr<Ui> ui_;
  const ToMain to_main_;

  enum class Phase { kIdle, kChecking, kOffered, kDownloading, kInstalling, kOver };
  std::mutex mutex_;
  Phase phase_ = Phase::kIdle;
  std::optional<Release> release_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace talvora::update
