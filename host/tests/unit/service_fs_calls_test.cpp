// The file-system group through the page channel, as raw messages: a read answered with its
// one-time address, and a write in pieces, whose pieces are tied to one document and spent once.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "collect_responder.h"
#include "config_test_home.h"
#include "platform/base64.h"
#include "shell/channel.h"
#include "shell/main_queue.h"
#include "shell/services/file_handoff.h"
#include "shell/services/fs_service.h"

namespace talvora::shell::services {
namespace {

// The same secret goes into the channel settings and into every message that call() sends.
constexpr char kSecret[] = "s3cret";

using test::Collect;

// Each test gets a temporary home holding an app folder with keep.txt. The file-system services
// are registered on one window of a page channel, within a scope rooted at that folder.
class FsCallsTest : public talvora::test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    app_ = root_ + "/config/com.brasko.talvora";
    write_file(app_ + "/keep.txt", "kept");
    ChannelSettings settings;
    settings.secret = kSecret;
    channel_ = std::make_unique<PageChannel>(std::move(settings), queue_, log_);
    window_ = channel_->add_window("main");
    // handoffs_ is shared with the services, so a test can take a read's token directly.
    add_fs_services(*channel_, std::make_shared<FsScope>(app_, ""), handoffs_);
  }

  // The answer as the page script reads it, once the work on the runtime has come back.
  std::string call(const std::string& name, Json args, const std::string& doc = "doc-1") {
    // Collect fills this shared string when the answer arrives.
    auto into = std::make_shared<std::string>();
    const std::string text =
        Json{{"secret", kSecret}, {"doc", doc}, {"kind", "shell"}, {"cmd", name}, {"args", args}}
            .dump();
    channel_->receive(window_, "talvora://localhost/", text, std::make_unique<Collect>(into));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs the default GLib main context until an answer arrives or ten seconds pass, and sleeps 1
    // ms when nothing was dispatched. On timeout the answer is "".
    while (into->empty() && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return *into;
  }

  static Json piece(std::string_view bytes) {
    return Json{{"base64", platform::base64_encode(bytes)}};
  }
  // The session of an answer "1{"session": TOKEN}", or "" for any other answer.
  static std::string session_of(const std::string& answer) {
    // A success answer is "1" followed by JSON, and a failure is "0" followed by a JSON string.
    if (!answer.starts_with("1")) return "";
    const Json value = Json::parse(answer.substr(1));
    return value.is_object() && value.contains("session") ? value["session"].get<std::string>()
                                                          : "";
  }

  std::string app_;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  std::ostringstream log_;
  std::unique_ptr<PageChannel> channel_;
  uint64_t window_ = 0;
  std::shared_ptr<FileHandoffs> handoffs_ = std::make_shared<FileHandoffs>();
};

TEST_F(FsCallsTest, AReadIsAnsweredWithAnAddressThatHoldsTheOpenFileForItsWindowOnce) {
  const std::string answer = call("fs.readFile", {{"path", app_ + "/keep.txt"}});
  ASSERT_TRUE(answer.starts_with("1")) << answer;
  const std::string address = Json::parse(answer.substr(1))["stream"];
  const std::string prefix = std::string("talvora://localhost") + kFileStreamPath;
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  const std::string token = address.substr(prefix.size());
  // The token only yields the file for the window that read it, and the second take is empty
  // because it is spent. The size is 4 for "kept".
  auto file = handoffs_->take(token, window_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, 4u);
  EXPECT_EQ(*platform::read_whole_fd(file->fd.get()), "kept");
  EXPECT_FALSE(handoffs_->take(token, window_).has_value());

  // A path outside the scope is refused, with the path quoted and escaped inside the JSON string.
  EXPECT_EQ(
      call("fs.readTextFile", {{"path", root_ + "/elsewhere.txt"}}),
      "0\"path \\\"" + root_ + "/elsewhere.txt\\\" is not allowed by the file system scope\"");
}

TEST_F(FsCallsTest, AWriteInPiecesLandsWholeWithTheLastAndEachPieceIsSpentOnce) {
  const std::string path = app_ + "/out.bin";
  // The first piece names the target relative to appData. Each piece sent with "more": true is
  // answered with a new session, and the next piece must use that session.
  const std::string first = session_of(call("fs.writeFile", {{"path", "out.bin"},
                                                             {"options", {{"baseDir", "appData"}}},
                                                             {"data", piece(std::string("a\0", 2))},
                                                             {"more", true}}));
  ASSERT_FALSE(first.empty());
  const std::string second =
      session_of(call("fs.writeFile", {{"session", first}, {"data", piece("bc")}, {"more", true}}));
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(exists(path)) << "nothing lands before the last piece";
  const std::string gone =
      "0\"failed to write: the pieces written so far are gone (they wait 30 seconds for the "
      "next)\"";
  // The first session was spent by the second piece, so reusing it fails. The second session stays
  // usable.
  EXPECT_EQ(call("fs.writeFile", {{"session", first}, {"data", piece("x")}}), gone);
  // A piece without "more" writes all the pieces at once and is answered "1null".
  EXPECT_EQ(call("fs.writeFile", {{"session", second}, {"data", piece("d")}}), "1null");
  EXPECT_EQ(read_file(path), std::string("a\0bcd", 5));

  // Appended pieces; then pieces of a document that went away, which are dropped with it.
  const std::string more = session_of(call(
      "fs.writeFile",
      {{"path", path}, {"options", {{"append", true}}}, {"data", piece("+1")}, {"more", true}}));
  EXPECT_EQ(call("fs.writeFile", {{"session", more}, {"data", piece("+2")}}), "1null");
  EXPECT_EQ(read_file(path), std::string("a\0bcd+1+2", 9));
  const std::string left =
      session_of(call("fs.writeFile", {{"path", path}, {"data", piece("lost")}, {"more", true}}));
  ASSERT_FALSE(left.empty());
  // A document change drops that window's waiting pieces, so the next piece fails and the file is
  // left unchanged.
  channel_->document_changed(window_);
  EXPECT_EQ(call("fs.writeFile", {{"session", left}, {"data", piece("")}}, "doc-2"), gone);
  EXPECT_EQ(read_file(path), std::string("a\0bcd+1+2", 9));
  // A session that is not a string gets a failure answer, and only its opening "0\"" is checked.
  EXPECT_EQ(call("fs.writeFile", {{"session", 7}, {"data", piece("")}}).substr(0, 2), "0\"");
}

}  // namespace
}  // namespace talvora::shell::services
