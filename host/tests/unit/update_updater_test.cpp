/*
 * Drives Updater against a local TestHttpServer, using a fresh temporary folder that holds an old
 * program, and reads its outcomes from a Recorder as strings beginning "offer", "progress",
 * "nothing:", "failed:" or "installed". A test calls start(), which creates the updater and calls
 * check(). The check fetches the manifest, checks addresses, signature form and version, and may
 * offer. install() then downloads the package into a staged file beside the program, verifies it
 * and replaces the program. Settings from settings() point at a plain-http loopback server, which
 * only allow_loopback_http admits. Most tests end by checking that the folder holds the program
 * alone, with the expected bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "minisign_tool.h"
#include "net/http_client.h"
#include "platform/base64.h"
#include "platform/process_exit.h"
#include "support/test_http_server.h"
#include "support/update_recorder.h"
#include "update/install.h"
#include "update/updater.h"

namespace talvora::update {
namespace {

using namespace std::chrono_literals;
using test::Piece;
using test::Recorder;
using test::Script;
using test::TestHttpServer;
using testing::MinisignKey;
using testing::read_bytes;
using testing::write_bytes;

const std::string kOldProgram = "#!/bin/sh\necho the old program\n";

class UpdaterTest : public testing::WithKeys {
 protected:
  // Each test gets a new folder with the old program in it at mode 0755, and a new package whose
  // first line marks it as a shell script.
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "talvora-update-XXXXXX";
    // mkdtemp rewrites the X characters in place, so pattern then names the created folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    program = folder + "/talvora";
    write_bytes(program, kOldProgram);
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    package = "#!/bin/sh\necho the new program\n" + test::random_bytes(0, 300000);
  }
  void TearDown() override {
    // Restores the write permission that AFolderThatTakesNoFileFailsBeforeTheDownload takes away,
    // so remove_all can delete the folder's entries.
    chmod(folder.c_str(), 0700);
    std::filesystem::remove_all(folder);
  }

  // Running 2.16.1 on linux-x86_64. The endpoint is plain http on the loopback host, which
  // allow_loopback_http lets through.
  Settings settings() const {
    Settings s;
    s.endpoint = *net::parse_url(server.url("/latest.json"));
    s.key = *decode_public_key(platform::base64_encode(key->public_text()));
    s.running_text = "2.16.1";
    s.running = *parse_semantic_version("2.16.1");
    s.platform = "linux-x86_64";
    s.program_path = program;
    s.allow_loopback_http = true;
    return s;
  }

  std::string manifest(const std::string& version, const std::string& signature,
                       const std::string& platform = "linux-x86_64") const {
    // The package address is /talvora-<version> on the same server. The signature goes in as
    // Base64 of the tool's whole text, the form decode_signature takes.
    nlohmann::json doc = {{"version", version},
                          {"notes", "Faster answers"},
                          {"pub_date", "2026-12-01T00:00:00Z"},
                          {"platforms",
                           {{platform,
                             {{"url", server.url("/talvora-" + version)},
                              {"signature", platform::base64_encode(signature)}}}}}};
    return doc.dump();
  }

  std::shared_ptr<Updater> start(std::shared_ptr<Recorder> ui, Settings s) {
    // The third argument runs each function it is given at once, on the calling thread.
    auto updater = Updater::create(std::move(s), ui, [](std::function<void()> f) { f(); });
    updater->check();
    return updater;
  }

  // The folder holds the program alone, with `bytes`.
  void expect_program(const std::string& bytes) {
    // EXPECT_TRUE on the comparison reports a mismatch in one line instead of printing both
    // contents, which can be hundreds of kilobytes.
    EXPECT_TRUE(read_bytes(program) == bytes) << "the program file was changed";
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"talvora"});
  }

  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename());
    // Sorted, since directory order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
  }

  TestHttpServer server;
  std::string folder, program, package;
};

// A genuine signature with "ED" changed to "Ed", offered with the package's digest as the package.
std::string as_legacy_of_digest(const std::string& signature) {
  // The same change as in the signature test: the second byte of the decoded second line becomes
  // 'd'.
  std::vector<std::string> lines;
  std::stringstream in(signature);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string bytes = *platform::base64_decode(lines.at(1));
  bytes[1] = 'd';
  lines[1] = platform::base64_encode(bytes);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string digest_of(const std::string& content) {
  // A 64-byte BLAKE2b digest with no key, the value that a substituted legacy signature holds for.
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                     reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                     nullptr, 0);
  return digest;
}

TEST_F(UpdaterTest, TheCheckOffersOnlyANewerReleaseForThisPlatform) {
  const std::string sig = key->sign(package);
  const std::string legacy_refused =
      "nothing: update check: the update manifest has a signature that cannot be read: the "
      "signature is a legacy minisign signature, which is refused: only prehashed signatures "
      "(minisign -S without -l) are accepted";
  // 2 << 20 is 2 MiB, twice the manifest limit named in the outcome.
  Script big = Script::text(200, std::string(2 << 20, ' '));
  test::RefusingPort refusing;
  struct Case {
    std::string name;
    Script answer;
    std::string outcome;
  };
  // In "nested too deep", the 9-character prefix plus 127 brackets reach column 136, where the
  // object and the brackets together would nest 128 levels deep.
  const Case cases[] = {
      {"newer", Script::text(200, manifest("2.17.0", sig)), "offer 2.17.0 Faster answers"},
      {"a newer pre-release", Script::text(200, manifest("2.17.0-rc.1", sig)),
       "offer 2.17.0-rc.1 Faster answers"},
      {"the same", Script::text(200, manifest("2.16.1", sig)),
       "nothing: update check: 2.16.1 is up to date (the manifest offers 2.16.1)"},
      {"older", Script::text(200, manifest("2.9.9", sig)),
       "nothing: update check: 2.16.1 is up to date (the manifest offers 2.9.9)"},
      {"a pre-release of the running version", Script::text(200, manifest("2.16.1-rc.1", sig)),
       "nothing: update check: 2.16.1 is up to date (the manifest offers 2.16.1-rc.1)"},
      {"another platform only", Script::text(200, manifest("2.17.0", sig, "windows-x86_64")),
       "nothing: update check: the update manifest offers nothing for linux-x86_64"},
      {"not JSON", Script::text(200, "{\"version\": "),
       "nothing: update check: the update manifest is not JSON: "},
      {"nested too deep", Script::text(200, "{\"notes\":" + std::string(100000, '[')),
       "nothing: update check: the update manifest is not JSON: parse error at line 1, column 136: "
       "arrays and objects nest deeper than 127 levels"},
      {"not a version", Script::text(200, manifest("v2.17.0", sig)),
       "nothing: update check: the update manifest has invalid semantic version \"v2.17.0\""},
      {"unreadable signature", Script::text(200, manifest("2.17.0", "nonsense")),
       "nothing: update check: the update manifest has a signature that cannot be read: "},
      {"not found", Script::text(404, "gone"),
       "nothing: update check: the update server answered with status 404"},
      {"too large", big, "nothing: update check: the update manifest is larger than 1 MiB"},
      {"redirected once", Script::redirect(302, "/moved.json"), "offer 2.17.0 Faster answers"},
      {"a legacy signature", Script::text(200, manifest("2.17.0", key->sign(package, true))),
       legacy_refused},
      {"ED changed to Ed, the digest offered as the package",
       Script::text(200, manifest("2.17.0", as_legacy_of_digest(sig))), legacy_refused},
  };
  // Serving the digest as the package means the "ED"-to-"Ed" signature would hold for what is
  // downloaded, so only the refusal of the legacy form decides that case.
  server.route("/talvora-2.17.0", Script::text(200, digest_of(package)));
  server.route("/moved.json", Script::text(200, manifest("2.17.0", sig)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/latest.json", c.answer);
    auto ui = std::make_shared<Recorder>();
    auto updater = start(ui, settings());
    // Waits for an event beginning with the outcome's first six characters, "offer " or "nothin".
    // The first event is then matched by prefix, so messages with a variable tail still match.
    EXPECT_TRUE(ui->wait_for(c.outcome.substr(0, 6)));
    ASSERT_FALSE(ui->events().empty());
    EXPECT_TRUE(ui->events().front().starts_with(c.outcome)) << ui->events().front();
    // A refused legacy signature must end the check with its single event.
    if (c.outcome == legacy_refused) {
      EXPECT_EQ(ui->events().size(), 1u);
    }
  }
  // A package address that the rules refuse is never fetched.
  nlohmann::json doc = nlohmann::json::parse(manifest("2.17.0", sig));
  // A plain-http address off the loopback host must be refused from the manifest, before any
  // install.
  doc["platforms"]["linux-x86_64"]["url"] = "http://10.0.0.1/talvora";
  server.route("/latest.json", Script::text(200, doc.dump()));
  auto ui = std::make_shared<Recorder>();
  auto updater = start(ui, settings());
  EXPECT_EQ(
      ui->wait_outcome(),
      "nothing: update check: the update manifest names a package at \"http://10.0.0.1/talvora\" "
      "is not an https address nor an http address on the loopback host");

  // The endpoint is the port held by refusing, and the check must report that the server cannot be
  // reached.
  Settings unreachable = settings();
  unreachable.endpoint =
      *net::parse_url("http://127.0.0.1:" + std::to_string(refusing.port()) + "/latest.json");
  auto ui2 = std::make_shared<Recorder>();
  auto updater2 = start(ui2, unreachable);
  EXPECT_TRUE(ui2->wait_outcome().starts_with(
      "nothing: update check: the update server cannot be reached: "));
  // No failed check leaves a staged file or changes the program.
  expect_program(kOldProgram);
}

// Each redirect target obeys the rule of the first address, and a chain that reached https stays
// there, even where a test build lets plain http to the loopback host through.
TEST_F(UpdaterTest, RedirectsObeyTheAddressRule) {
  TestHttpServer secure(test::test_tls());
  const std::string sig = key->sign(package);
  // This redirect leads from https to plain http on the loopback host, which allow_loopback_http
  // alone would let through.
  secure.route("/latest.json", Script::redirect(302, server.url("/latest.json")));
  secure.route("/moved.json", Script::redirect(307, secure.url("/signed.json")));
  secure.route("/signed.json", Script::text(200, manifest("2.17.0", sig)));
  server.route("/away.json", Script::redirect(301, "http://10.0.0.1/latest.json"));
  server.route("/latest.json", Script::text(200, manifest("2.17.0", sig)));
  struct Case {
    std::string name, endpoint, outcome;
  };
  const Case cases[] = {
      {"https to http on the loopback host", secure.url("/latest.json"),
       "nothing: update check: a redirect to \"" + server.url("/latest.json") +
           "\" was refused: it leaves https for plain http"},
      {"http to http elsewhere", server.url("/away.json"),
       "nothing: update check: a redirect to \"http://10.0.0.1/latest.json\" was refused: it is "
       "not an https address nor an http address on the loopback host"},
      {"https to https", secure.url("/moved.json"), "offer 2.17.0 Faster answers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = settings();
    s.endpoint = *net::parse_url(c.endpoint);
    auto ui = std::make_shared<Recorder>();
    auto updater = start(ui, s);
    if (c.outcome.starts_with("offer")) {
      ASSERT_TRUE(ui->wait_for("offer"));
      EXPECT_EQ(ui->events().front(), c.outcome);
    } else {
      EXPECT_EQ(ui->wait_outcome(), c.outcome);
    }
  }
  // Only /away.json reached the plain server: the refused redirect from https was never followed,
  // and the https chain never left the secure server.
  EXPECT_EQ(server.requests().size(), 1u);  // /away.json

  nlohmann::json doc = nlohmann::json::parse(manifest("2.17.0", sig));
  // The package now sits behind an https address that redirects to plain http, so the check
  // succeeds and only the download is refused.
  doc["platforms"]["linux-x86_64"]["url"] = secure.url("/package");
  server.route("/latest.json", Script::text(200, doc.dump()));
  secure.route("/package", Script::redirect(302, server.url("/talvora-2.17.0")));
  server.route("/talvora-2.17.0", Script::text(200, package));
  auto ui = std::make_shared<Recorder>();
  auto updater = start(ui, settings());
  ASSERT_TRUE(ui->wait_for("offer"));
  updater->install();
  EXPECT_EQ(ui->wait_outcome(), "failed: the download could not be started: a redirect to \"" +
                                    server.url("/talvora-2.17.0") +
                                    "\" was refused: it leaves https for plain http");
  // The last request the plain server saw was the manifest, so the package was never fetched over
  // http.
  EXPECT_EQ(server.requests().back().path, "/latest.json");
  expect_program(kOldProgram);
}

// A server that stops sending, before its head or in the middle of the body, is given up on long
// before it would send again.
TEST_F(UpdaterTest, AStalledManifestOrPackageIsGivenUp) {
  const std::string text = manifest("2.17.0", key->sign(package));
  // Holds the head back for 60 s.
  const auto silent = [](const std::string& body) {
    Script script = Script::text(200, body);
    script.head_delay = 60s;
    return script;
  };
  // Sends 10 bytes of the body, then waits 60 s before sending the rest.
  const auto halted = [](const std::string& body) {
    Script script = Script::text(200, body);
    script.pieces = {{0ms, body.substr(0, 10)}, {60s, body.substr(10)}};
    return script;
  };
  struct Case {
    std::string name;
    Script manifest, package;
    std::string outcome;
  };
  // The limits differ, 500 ms for the manifest and 800 ms for the package, so each message shows
  // which limit ended the transfer.
  const Case cases[] = {
      {"manifest without a head",
       silent(text),
       {},
       "nothing: update check: the update server cannot be reached: timed out: nothing was sent or "
       "received for 500 ms"},
      {"manifest halted",
       halted(text),
       {},
       "nothing: update check: the update manifest was cut short: timed out: nothing was sent or "
       "received for 500 ms"},
      {"package without a head", Script::text(200, text), silent(package),
       "failed: the download could not be started: timed out: nothing was sent or received for 800 "
       "ms"},
      {"package halted", Script::text(200, text), halted(package),
       "failed: the download broke off: timed out: nothing was sent or received for 800 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/latest.json", c.manifest);
    server.route("/talvora-2.17.0", c.package);
    Settings s = settings();
    s.manifest_stall = 500ms;
    s.package_stall = 800ms;
    auto ui = std::make_shared<Recorder>();
    auto updater = start(ui, s);
    // Package cases need an offer first, because their stall only shows once install() starts the
    // download.
    if (c.outcome.starts_with("failed")) {
      ASSERT_TRUE(ui->wait_for("offer"));
      updater->install();
    }
    // 15 s is well short of the 60 s pauses, so a pass proves the stall limit fired.
    EXPECT_EQ(ui->wait_outcome(15s), c.outcome);
    expect_program(kOldProgram);
  }
}

TEST_F(UpdaterTest, OnlyAVerifiedPackageReplacesTheProgram) {
  std::string tampered = package;
  // Same length, one bit different.
  tampered[40] ^= 1;
  // Sends the first 1000 bytes, then the rest after 50 ms, with cut_after set to 1. The case
  // expects the download to break off.
  Script cut = Script::text(200, package);
  cut.pieces = {{0ms, package.substr(0, 1000)}, {50ms, package.substr(1000)}};
  cut.cut_after = 1;
  struct Case {
    std::string name;
    std::string signature;
    Script answer;
    uint64_t limit;
    std::string outcome;
  };
  const Case cases[] = {
      {"prehashed", key->sign(package), Script::text(200, package), 1 << 20, "installed"},
      {"tampered package", key->sign(package), Script::text(200, tampered), 1 << 20,
       "failed: the package does not match its signature"},
      {"another key", other->sign(package), Script::text(200, package), 1 << 20,
       "failed: the package was signed with a different key"},
      {"cut download", key->sign(package), cut, 1 << 20, "failed: the download broke off: "},
      {"not found", key->sign(package), Script::text(404, "no"), 1 << 20,
       "failed: the download server answered with status 404"},
      {"too large", key->sign(package), Script::text(200, package), 100000,
       "failed: the update is larger than 100000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old program, since the "installed" case replaces it.
    write_bytes(program, kOldProgram);
    server.route("/latest.json", Script::text(200, manifest("2.17.0", c.signature)));
    server.route("/talvora-2.17.0", c.answer);
    Settings s = settings();
    // The "too large" case lowers the limit to 100,000 bytes.
    s.package_limit = c.limit;
    auto ui = std::make_shared<Recorder>();
    auto updater = start(ui, s);
    ASSERT_TRUE(ui->wait_for("offer"));
    updater->install();
    const std::string outcome = ui->wait_outcome();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    if (c.outcome == "installed") {
      EXPECT_EQ(outcome, "installed " + program);
      expect_program(package);
      struct stat info;
      ASSERT_EQ(stat(program.c_str(), &info), 0);
      // The replaced program keeps mode 0755.
      EXPECT_EQ(info.st_mode & 0777, 0755u);
    } else {
      expect_program(kOldProgram);
    }
  }
}

TEST_F(UpdaterTest, AFolderThatTakesNoFileFailsBeforeTheDownload) {
  server.route("/latest.json", Script::text(200, manifest("2.17.0", key->sign(package))));
  server.route("/talvora-2.17.0", Script::text(200, package));
  // Read and execute only, so no new file can be created beside the program.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  // A user who can still write, such as root, cannot show the failure, so the test is skipped for
  // them.
  if (access(folder.c_str(), W_OK) == 0) GTEST_SKIP() << "this user may write anywhere";
  auto ui = std::make_shared<Recorder>();
  auto updater = start(ui, settings());
  ASSERT_TRUE(ui->wait_for("offer"));
  updater->install();
  EXPECT_TRUE(ui->wait_outcome().starts_with("failed: the program's folder " + folder +
                                             " cannot take the update: Permission denied"));
  // Only the manifest was requested: the folder is checked before the download starts.
  EXPECT_EQ(server.requests().size(), 1u);
  expect_program(kOldProgram);
}

TEST_F(UpdaterTest, DecliningOrCancellingLeavesEverythingAsItWas) {
  Script slow;
  // 5000 bytes, then the rest after 5 s, so the download is still running when it is cancelled.
  slow.pieces = {{0ms, package.substr(0, 5000)}, {5000ms, package.substr(5000)}};
  server.route("/latest.json", Script::text(200, manifest("2.17.0", key->sign(package))));
  server.route("/talvora-2.17.0", slow);

  auto declined = std::make_shared<Recorder>();
  auto first = start(declined, settings());
  ASSERT_TRUE(declined->wait_for("offer"));
  // Cancelling after the offer declines it, and install() afterwards must do nothing.
  EXPECT_TRUE(first->cancel());
  first->install();  // too late: the offer was declined

  auto cancelled = std::make_shared<Recorder>();
  auto second = start(cancelled, settings());
  ASSERT_TRUE(cancelled->wait_for("offer"));
  second->install();
  ASSERT_TRUE(cancelled->wait_for("progress"));
  // Where the file system has unnamed files, the download has no name until it is installed, so
  // that a process that dies meanwhile leaves nothing behind.
  if (const int probe = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600); probe >= 0) {
    close(probe);
    expect_program(kOldProgram);
  }
  EXPECT_TRUE(second->cancel());
  // Gives late events time to arrive before the recorders are checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(declined->events(), std::vector<std::string>{"offer 2.17.0 Faster answers"});
  EXPECT_EQ(cancelled->wait_outcome(0ms), "");
  // Two manifests and one package download: the declined updater never requested its package.
  EXPECT_EQ(server.requests().size(), 3u);
  expect_program(kOldProgram);
}

// Where the file system has no unnamed files the download has a name from the start; however the
// process ends while it runs, the name goes with it.
TEST_F(UpdaterTest, AProcessThatEndsMidDownloadLeavesNoFile) {
  // The threadsafe style re-runs the test binary for each EXPECT_EXIT, so the child runs SetUp
  // afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test afresh in a new process, with a folder of its own; it works in ours.
  setenv("TALVORA_TEST_UPDATE_FOLDER", folder.c_str(), 0);
  const std::string shared = getenv("TALVORA_TEST_UPDATE_FOLDER");
  Script slow = Script::text(200, package);
  slow.pieces = {{0ms, package.substr(0, 5000)}, {60s, package.substr(5000)}};
  server.route("/latest.json", Script::text(200, manifest("2.17.0", key->sign(package))));
  server.route("/talvora-2.17.0", slow);
  const auto download_then = [&](const std::function<void()>& way_out) {
    // In the child, its own fresh folder is removed, leaving only the parent's folder in use.
    if (folder != shared) std::filesystem::remove_all(folder);
    Settings s = settings();
    s.program_path = shared + "/talvora";
    // Forces a named staged file, so the download shows in the folder while it runs.
    s.unnamed_staging = false;
    auto ui = std::make_shared<Recorder>();
    auto updater = start(ui, s);
    // Distinct exit codes tell which step failed, since only code 0 or 101 passes.
    if (!ui->wait_for("offer")) _exit(2);
    updater->install();
    if (!ui->wait_for("progress")) _exit(3);
    if (names_in(shared).size() != 2) _exit(4);  // the program and the download beside it
    way_out();
  };
  // After each child exits, the parent checks that the staged file went with it.
  EXPECT_EXIT(download_then([] { platform::exit_now(0); }), ::testing::ExitedWithCode(0), "");
  expect_program(kOldProgram);
  // exit_unrecoverable must exit with code 101 and print this message on stderr.
  EXPECT_EXIT(download_then([] { platform::exit_unrecoverable("the HTTP loop thread", "boom"); }),
              ::testing::ExitedWithCode(101), "unrecoverable error on the HTTP loop thread: boom");
  expect_program(kOldProgram);
  unsetenv("TALVORA_TEST_UPDATE_FOLDER");
}

// What a run killed mid-download left is removed at the next check; nothing else is, not even a
// download that another running copy holds open.
TEST_F(UpdaterTest, TheCheckRemovesWhatEarlierDownloadsLeft) {
  // A leftover of the form removed at a check: a regular file with the program's prefix and a
  // six-character suffix.
  write_bytes(folder + "/.talvora.update-AbC123", "left by a killed run");
  // These are kept: another program's prefix, a five-character suffix, a FIFO, and a symbolic link
  // that has the removed form.
  const std::vector<std::string> kept = {".other.update-AbC123", ".talvora.update-AbC12",
                                         ".talvora.update-fifo01", ".talvora.update-link01"};
  write_bytes(folder + "/" + kept[0], "another program's");
  write_bytes(folder + "/" + kept[1], "not a name of ours");
  ASSERT_EQ(mkfifo((folder + "/" + kept[2]).c_str(), 0600), 0);
  ASSERT_EQ(symlink(program.c_str(), (folder + "/" + kept[3]).c_str()), 0);
  // A staged file beside the program, still held open, stands for another running copy's download.
  auto held = StagedFile::create(program, false);
  ASSERT_TRUE(held);
  server.route("/latest.json", Script::text(200, manifest("2.16.1", key->sign(package))));
  auto ui = std::make_shared<Recorder>();
  auto updater = start(ui, settings());
  EXPECT_TRUE(ui->wait_outcome().starts_with("nothing: update check: 2.16.1 is up to date"));
  std::vector<std::string> names = names_in(folder);
  // Six entries: the program, the four kept names and the held download. The leftover is gone.
  ASSERT_EQ(names.size(), 6u);
  std::erase(names, "talvora");
  std::erase_if(names, [&](const std::string& name) {
    return std::find(kept.begin(), kept.end(), name) != kept.end();
  });
  ASSERT_EQ(names.size(), 1u);  // the download held open
  EXPECT_TRUE(names[0].starts_with(".talvora.update-")) << names[0];
  EXPECT_NE(names[0], ".talvora.update-AbC123");
  EXPECT_EQ(read_bytes(program), kOldProgram);
}

// Reports when a request has ended, whatever the outcome.
struct EndWaiter final : net::ResponseHandler {
  // A send that fails also counts as an end, so wait() returns in either case.
  void on_send_failed(std::string) override { on_end(); }
  void on_head(net::ResponseHead) override {}
  net::BodyAction on_body(std::string_view) override { return net::BodyAction::kContinue; }
  void on_error(std::string) override {}
  void on_end() override {
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
  // Returns true once the request has ended, or false on timeout.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return ended; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

// The package is written off the loop that serves every transfer of the process: while its
// writes are held up, another request runs to its end, and once they go on, the package, many
// times larger than what may wait to be written, arrives whole. A transfer paused for the disk
// is no stalled server, however long the pause.
TEST_F(UpdaterTest, DiskWritesHoldUpNoOtherTransfer) {
  // 20 << 20 is 20 MiB of random bytes after a shell-script line.
  const std::string big = "#!/bin/sh\n" + test::random_bytes(0, 20 << 20);
  server.route("/latest.json", Script::text(200, manifest("2.17.0", key->sign(big))));
  server.route("/talvora-2.17.0", Script::text(200, big));
  server.route("/other", Script::text(200, "another request"));
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  size_t writes = 0;
  Settings s = settings();
  s.package_stall = 1s;
  // Called before each disk write. It counts the write, wakes the test, then blocks until released
  // or until 30 s pass.
  s.before_write = [&](size_t) {
    std::unique_lock lock(mutex);
    ++writes;
    changed.notify_all();
    changed.wait_for(lock, 30s, [&] { return !held; });
  };
  auto ui = std::make_shared<Recorder>();
  auto updater = start(ui, s);
  ASSERT_TRUE(ui->wait_for("offer"));
  updater->install();
  {
    std::unique_lock lock(mutex);
    // Waits until the download reaches its first write, so writes are held from here on.
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return writes > 0; }));
  }
  auto other = std::make_shared<EndWaiter>();
  // A separate client's request must complete while the package's write is blocked.
  net::HttpClient::create({})->send(
      {net::Method::get(), *net::parse_url(server.url("/other")), std::nullopt}, other);
  EXPECT_TRUE(other->wait(10s));
  std::this_thread::sleep_for(3s);  // paused all along, three times the stall limit
  {
    std::lock_guard lock(mutex);
    held = false;
  }
  changed.notify_all();
  // Once released, the whole package must arrive and be installed, although the pause far exceeded
  // package_stall.
  EXPECT_EQ(ui->wait_outcome(), "installed " + program);
  expect_program(big);
}

TEST_F(UpdaterTest, AVersionThatIsNotNewerIsNeverInstalled) {
  const auto running = *parse_semantic_version("2.16.1");
  const PublicKey pk = *decode_public_key(platform::base64_encode(key->public_text()));
  const Signature sig = *decode_signature(platform::base64_encode(key->sign(package)));
  // A version equal to, older than, or a pre-release of the running one is refused by
  // StagedFile::install itself, even with a valid signature and a complete package.
  for (const char* offered : {"2.16.1", "2.16.0", "2.16.1-rc.1"}) {
    SCOPED_TRACE(offered);
    auto staged = StagedFile::create(program);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->append(package));
    auto installed = staged->install(pk, sig, *parse_semantic_version(offered), running);
    EXPECT_EQ(installed.error(), "the offered version is not newer than the running one");
  }
  expect_program(kOldProgram);
}

}  // namespace
}  // namespace talvora::update
