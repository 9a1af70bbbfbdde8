// The streaming bridge through the page channel and its main-thread queue: a page that stops
// listening while a body is paused drops the events that follow, and dropping them still lets the
// body go on to its end instead of holding it, and its connection, paused for ever.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "shell/channel.h"
#include "shell/main_queue.h"
#include "stream/fetch.h"
#include "support/test_http_server.h"

namespace talvora::stream {
namespace {

using namespace std::chrono_literals;

struct Answers {
  int count = 0;
  std::string text;
};

class Recorder final : public shell::Responder {
 public:
  explicit Recorder(std::shared_ptr<Answers> to) : to_(std::move(to)) {}
  void answer(std::string text) override {
    ++to_->count;
    to_->text = std::move(text);
  }

 private:
  std::shared_ptr<Answers> to_;
};

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(StreamThroughChannel, APageThatStopsListeningWhilePausedLetsTheBodyEnd) {
  constexpr uint64_t kSize = 64u << 20;
  test::TestHttpServer server;
  test::Script big = test::Script::text(200, "");
  big.generated_size = kSize;
  server.route("/big", big);

  auto queue = std::make_shared<shell::MainQueue>();
  std::ostringstream log;
  shell::ChannelSettings settings;
  settings.secret = "s";
  shell::PageChannel channel(std::move(settings), queue, log);
  const uint64_t window = channel.add_window("main");
  auto send = [&](std::string_view kind, std::string_view cmd, shell::Json args) {
    auto answers = std::make_shared<Answers>();
    const shell::Json message{
        {"secret", "s"}, {"doc", "d"}, {"kind", kind}, {"cmd", cmd}, {"args", args}};
    channel.receive(window, "talvora://localhost/", message.dump(),
                    std::make_unique<Recorder>(answers));
    return answers;
  };
  ASSERT_EQ(send("shell", "event.listen", {{"id", 1}, {"event", "stream-response"}})->text,
            "1null");

  std::optional<Result<StreamFetchReply>> reply;
  stream_fetch(channel.emitter(window), "GET", server.url("/big"), {}, {},
               [&](Result<StreamFetchReply> r) {
                 queue->post([&reply, r = std::move(r)]() mutable { reply = std::move(r); });
               });
  ASSERT_TRUE(run_main_loop_until([&] { return reply.has_value(); }, 20s));
  ASSERT_TRUE(reply->ok()) << reply->error();

  // The page takes one batch and goes no further: the body pauses once the backlog is full.
  auto first = send("pull", "", nullptr);
  ASSERT_TRUE(run_main_loop_until([&] { return first->count == 1; }, 20s));
  EXPECT_NE(first->text.find("\"stream-response\""), std::string::npos);
  // Everything emitted so far is taken off the queue and waits for the page's next pull.
  uint64_t paused_at = 0;
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(20ms);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const uint64_t now = server.bytes_written();
    still = now == paused_at ? still + 1 : 0;
    paused_at = now;
  }
  EXPECT_LT(paused_at, kSize) << "the body never paused";

  // It stops listening: what waits is dropped, which releases the pause, and what follows is
  // dropped as it comes, until the body has been read to its end.
  send("shell", "event.unlisten", {{"id", 1}});
  ASSERT_TRUE(run_main_loop_until([&] { return server.bytes_written() >= kSize; }, 60s))
      << "the body stayed paused at " << server.bytes_written() << " bytes";
  // The page's next pull finds nothing of it.
  auto next = send("pull", "", nullptr);
  run_main_loop_until([] { return false; }, 1s);
  EXPECT_EQ(next->count, 0);
}

}  // namespace
}  // namespace talvora::stream
