// The page channel without a display: messages as the web view hands them over, answers as the
// page script would read them, events through the page's pull, and the queue to the main thread.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/json_reader.h"
#include "platform/runtime.h"
#include "shell/channel.h"
#include "shell/main_queue.h"
#include "shell/shell.h"

namespace talvora::shell {
namespace {

// The secret the fixture's channel is built with. message() puts it into every envelope by
// default, and the first test checks that no answer text ever contains it.
constexpr char kSecret[] = "s3cret";
// The page address receive() gets by default. It lies under the local origin, so messages sent
// with it pass the origin check.
constexpr char kPage[] = "talvora://localhost/";

// What one message's way back saw.
struct Seen {
  // The counter lets tests prove that a message was answered exactly once, and text keeps the last
  // answer. gone turns true when the channel destroys the responder, which shows the channel let
  // go of the way back.
  int answers = 0;
  std::string text;
  bool gone = false;
};

// Writes everything into a Seen shared with the test, because the channel takes the responder over
// as a unique_ptr and the test can no longer reach it.
class FakeResponder final : public Responder {
 public:
  explicit FakeResponder(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  ~FakeResponder() override { seen_->gone = true; }
  void answer(std::string text) override {
    ++seen_->answers;
    seen_->text = std::move(text);
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// Runs what the main-thread queue holds, until nothing is left or `until` holds.
void drain(const std::function<bool()>& until = nullptr) {
  // A ten-second deadline, so a wait that never ends fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // One non-blocking pass over the default GLib context. It returns whether any source was
    // dispatched, and that is how posted closures run on this thread.
    const bool ran = g_main_context_iteration(nullptr, FALSE);
    // With a predicate, stop as soon as it holds, even if more is queued. Without one, stop at the
    // first pass that ran nothing, which means the queue is empty.
    if (until ? until() : !ran) return;
    // An idle pass means the awaited work may still be on another thread, so a short sleep keeps
    // the loop from spinning.
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reached only after ten seconds without the predicate holding or the queue emptying.
  FAIL() << "the main-thread queue did not settle in time";
}

// pending rises by an event's bytes when it is queued and falls when it is delivered or released,
// so a final zero means every queued byte was accounted for. It is atomic because one test emits
// from a producer thread.
class CountingBacklog final : public Backlog {
 public:
  void queued(size_t bytes) override { pending += static_cast<long long>(bytes); }
  void delivered(size_t bytes) override { pending -= static_cast<long long>(bytes); }
  std::atomic<long long> pending{0};
};

// Registered under the name "window-state", so calls to "plugin:window-state|<command>" reach it.
// It records the command's name and resolves with the arguments unchanged.
class RecordingPlugin final : public Plugin {
 public:
  std::string name() const override { return "window-state"; }
  void command(const std::string& name, const Json& args, Reply reply,
               const std::function<WindowPlacement*(const std::string&)>&) override {
    commands.push_back(name);
    reply.resolve(args);
  }
  std::vector<std::string> commands;
};

class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() {
    ChannelSettings settings;
    settings.secret = kSecret;
    // Every call that reaches the application is recorded by name, so tests can tell which
    // messages the channel let through. "echo" answers with its own arguments, and any name not
    // handled below is rejected as not found.
    settings.handler = [this](CommandCall call) {
      calls.push_back(call.name);
      if (call.name == "echo") return call.reply.resolve(call.args);
      if (call.name == "drop") return;  // the Reply goes unanswered
      if (call.name == "later") {
        // The call moves into a shared_ptr that the task captures, and the task moves it out
        // again. Its Reply therefore lives on the worker and is destroyed, unanswered, while the
        // exception unwinds.
        auto owned = std::make_shared<CommandCall>(std::move(call));
        return platform::spawn([owned] {
          CommandCall mine = std::move(*owned);
          throw std::runtime_error("the task failed");
        });
      }
      call.reply.reject("command " + call.name + " not found");
    };
    // The channel keeps a pointer to the member plugin. plugin is declared before channel, so it
    // is destroyed after it.
    settings.plugins = {&plugin};
    // The limit that the "too large" and "oversized" cases are measured against.
    settings.max_message_bytes = 4096;
    // log receives the channel's refusal notes, which the tests search for afterwards.
    channel = std::make_unique<PageChannel>(std::move(settings), queue, log);
    // send() targets this id by default, and the name "main" appears as the second item of each
    // event this window's page pulls.
    window = channel->add_window("main");
  }

  // Builds the envelope the page script sends: secret, document name, kind, command and arguments.
  // Doc "d" is the document the fixture's window comes to answer to.
  static std::string message(std::string_view kind, std::string_view cmd,
                             Json args = Json::object(), std::string_view doc = "d",
                             std::string_view secret = kSecret) {
    return Json{{"secret", secret}, {"doc", doc}, {"kind", kind}, {"cmd", cmd}, {"args", args}}
        .dump();
  }

  // A target of 0 stands for the fixture's window. The Seen is returned so the test can inspect
  // the answer after the channel has dropped the responder.
  std::shared_ptr<Seen> send(std::string_view text, std::string_view page = kPage,
                             uint64_t to = 0) {
    auto seen = std::make_shared<Seen>();
    channel->receive(to ? to : window, page, text, std::make_unique<FakeResponder>(seen));
    return seen;
  }

  // A call through the page script's envelope, answered before receive() returns.
  std::shared_ptr<Seen> call(std::string_view kind, std::string_view cmd,
                             Json args = Json::object(), std::string_view doc = "d") {
    return send(message(kind, cmd, std::move(args), doc));
  }

  // The entries of the answer to a pull.
  static Json batch(const Seen& seen) {
    // A pull must have been answered exactly once before its text is parsed as the batch.
    EXPECT_EQ(seen.answers, 1);
    return Json::parse(seen.text);
  }

  // The queue of closures for the main thread; drain() runs them through the default GLib context.
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::ostringstream log;
  RecordingPlugin plugin;
  // Names of the commands that reached the handler, in order of arrival.
  std::vector<std::string> calls;
  std::unique_ptr<PageChannel> channel;
  uint64_t window = 0;
};

// `levels` arrays, one in the other, around `inner`.
std::string nested(int levels, std::string_view inner = "") {
  // For example, nested(2, "1") gives "[[1]]".
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<size_t>(levels), ']');
}

// A call whose arguments hold `payload` as the JSON text of their member "p".
std::string with_payload(std::string_view kind, std::string_view cmd, std::string_view payload) {
  // Assembled as raw text rather than through Json, so the payload reaches the channel exactly as
  // written, however deep. The secret is spelled out here and matches kSecret.
  return R"({"secret":"s3cret","doc":"d","kind":")" + std::string(kind) + R"(","cmd":")" +
         std::string(cmd) + R"(","args":{"p":)" + std::string(payload) + "}}";
}

TEST_F(ChannelTest, EachMessageIsAnsweredOnceAsItsKindRequires) {
  // 5000 bytes in the arguments alone put the message over the 4096-byte limit.
  const std::string big(5000, 'x');
  // The message object and the arguments object take two levels of the limit.
  const int free_levels = platform::kMaxJsonNesting - 2;
  // One refusal answers every message nested past the limit, whether it carries the secret or not
  // and whatever its kind. It is a rejection opening with "0", not a malformed-message answer.
  const std::string too_deep =
      "0\"command message refused: its arrays and objects nest deeper "
      "than 127 levels\"";
  // An answer opens with "1" for a resolved call and "0" for a rejected one, as
  // protocol::answer_text shows below. The cases show "!" opening the answer to a message the
  // channel could not take apart.
  struct Case {
    const char* what;
    std::string text;
    std::string page;
    std::string answer;  // the whole answer text, or its beginning and end around a "*"
  };
  // The order of checks shows in the outcomes. Depth is refused even without the secret, and
  // secret and origin are refused before the kind or members are looked at. Argument shape is
  // refused before the handler sees the call. Brackets inside a string do not count as nesting,
  // and an "oversized" report without a length is put at one byte over the limit.
  const Case cases[] = {
      {"a command", message("invoke", "echo", {{"a", 1}}), kPage, "1{\"a\":1}"},
      {"an unknown command", message("invoke", "nope"), kPage, "0\"command nope not found\""},
      {"arguments null",
       R"({"secret":"s3cret","doc":"d","kind":"invoke","cmd":"echo","args":null})", kPage,
       "0\"invalid args `args` for command `echo`: invalid type: null, expected a map\""},
      {"no arguments", R"({"secret":"s3cret","doc":"d","kind":"invoke","cmd":"echo"})", kPage,
       "1{}"},
      {"arguments an array", message("invoke", "echo", Json::array({1})), kPage,
       "0\"invalid args `args` for command `echo`: invalid type: sequence, expected a map\""},
      {"arguments a number", message("invoke", "echo", 5), kPage,
       "0\"invalid args `args` for command `echo`: invalid type: integer `5`, expected a map\""},
      {"arguments a string", message("invoke", "echo", "x"), kPage,
       "0\"invalid args `args` for command `echo`: invalid type: string \\\"x\\\", expected a "
       "map\""},
      {"arguments not an object for a plugin",
       message("invoke", "plugin:window-state|save_window_state", Json::array()), kPage,
       "0\"invalid args `args` for command `plugin:window-state|save_window_state`: invalid "
       "type: sequence, expected a map\""},
      {"a payload at the depth limit", with_payload("invoke", "echo", nested(free_levels)), kPage,
       "1{\"p\":" + nested(free_levels) + "}"},
      {"a payload one level over it", with_payload("invoke", "echo", nested(free_levels + 1)),
       kPage, too_deep},
      {"a payload far over it", with_payload("shell", "event.emit", nested(2000, "1")), kPage,
       too_deep},
      {"deep text inside a string", with_payload("invoke", "echo", "\"" + nested(200) + "\""),
       kPage, "1{\"p\":\"" + nested(200) + "\"}"},
      {"too deep without the secret", nested(200), kPage, too_deep},
      {"a plugin", message("invoke", "plugin:window-state|save_window_state", {{"flags", 1}}),
       kPage, "1{\"flags\":1}"},
      {"another plugin", message("invoke", "plugin:shell|execute"), kPage,
       "0\"plugin shell not found\""},
      {"a plugin without a bar", message("invoke", "plugin:"), kPage, "0\"plugin  not found\""},
      {"a group not present", message("shell", "os.platform"), kPage,
       "0\"module os is not enabled\""},
      {"a service without arguments object", message("shell", "event.emit", Json::array()), kPage,
       "0\"invalid args for command `event.emit`: the arguments must be an object\""},
      {"the bare origin", message("invoke", "echo"), "talvora://localhost", "1{}"},
      {"the origin with a query", message("invoke", "echo"), "talvora://localhost?x", "1{}"},
      {"another origin", message("invoke", "echo"), "http://127.0.0.1:8000/",
       "0\"not allowed: only the pages of talvora://localhost may call the host\""},
      {"an origin that only begins alike", message("invoke", "echo"), "talvora://localhostx/",
       "0\"not allowed*"},
      {"no address", message("invoke", "echo"), "", "0\"not allowed*"},
      {"a wrong secret", message("invoke", "echo", {}, "d", "guess"), kPage, "0\"not allowed*"},
      {"no secret", R"({"doc":"d","kind":"invoke","cmd":"echo"})", kPage, "0\"not allowed*"},
      {"a secret that is not text", R"({"secret":1,"doc":"d","kind":"invoke","cmd":"x"})", kPage,
       "0\"not allowed*"},
      {"not an object", "[1,2]", kPage, "0\"not allowed*"},
      {"not JSON", "{\"secret\":", kPage, "!malformed command message: *"},
      {"a lone surrogate", R"({"secret":"s3cret","doc":"d","kind":"invoke","cmd":"\ud800"})", kPage,
       "!malformed command message: *"},
      {"no kind", R"({"secret":"s3cret","doc":"d","cmd":"echo"})", kPage,
       "!malformed command message: the member `kind` must be a non-empty string"},
      {"no document", R"({"secret":"s3cret","kind":"invoke","cmd":"echo"})", kPage,
       "!malformed command message: the member `doc` must be a non-empty string"},
      {"an empty document", R"({"secret":"s3cret","doc":"","kind":"invoke","cmd":"echo"})", kPage,
       "!malformed command message: the member `doc` must be a non-empty string"},
      {"a name that is not text", R"({"secret":"s3cret","doc":"d","kind":"invoke","cmd":5})", kPage,
       "!malformed command message: the member `cmd` must be a non-empty string"},
      {"an unknown kind", message("other", "echo"), kPage,
       "!malformed command message: unknown kind `other`"},
      {"a call the page script measured as too long",
       R"({"secret":"s3cret","doc":"d","kind":"oversized","cmd":"echo","args":{"length":1073741824}})",
       kPage, "0\"command message of at least 1073741824 bytes exceeds the limit of 4096 bytes\""},
      {"a measure that is no length", message("oversized", "echo"), kPage,
       "0\"command message of at least 4097 bytes exceeds the limit of 4096 bytes\""},
      {"a measure without the secret",
       R"({"secret":"guess","doc":"d","kind":"oversized","cmd":"echo","args":{"length":5000}})",
       kPage, "0\"not allowed*"},
      {"too large", message("invoke", "echo", {{"x", big}}), kPage,
       "0\"command message of 50* bytes exceeds the limit of 4096 bytes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is answered once, and the responder is destroyed before receive() returns, so
    // nothing waits on the queue.
    auto seen = send(c.text, c.page);
    EXPECT_EQ(seen->answers, 1);
    EXPECT_TRUE(seen->gone);
    // A "*" in the expected text splits it into a prefix and a suffix, for answers whose middle
    // depends on the parser's wording or on the exact message size.
    if (const size_t star = c.answer.find('*'); star != std::string::npos) {
      EXPECT_TRUE(seen->text.starts_with(c.answer.substr(0, star))) << seen->text;
      EXPECT_TRUE(seen->text.ends_with(c.answer.substr(star + 1))) << seen->text;
    } else {
      EXPECT_EQ(seen->text, c.answer);
    }
    // Nothing the secret guards reaches the page's console.
    EXPECT_EQ(seen->text.find(kSecret), std::string::npos);
  }
  // Only well-formed calls with the secret from the local origin reached the application.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"echo", "nope", "echo", "echo", "echo", "echo", "echo"}));
  // Only the plugin call with an object argument reached the plugin; the one with an array was
  // refused before it.
  EXPECT_EQ(plugin.commands, std::vector<std::string>{"save_window_state"});
  // Refusals by address leave notes in the log, and one of them names the foreign address.
  EXPECT_NE(log.str().find("refused a command from http://127.0.0.1:8000/"), std::string::npos);
  EXPECT_NE(log.str().find("refused a command from a page or frame outside"), std::string::npos);
}

// A message that the view measured as too large before handing its text over: refused with its
// size and the limit, or with the scope message when it does not come from the local origin.
TEST_F(ChannelTest, AMessageKnownToBeTooLargeIsRefusedUnread) {
  // The local page learns the size and the limit, while a foreign page gets only the scope
  // refusal, so the origin is checked before the size is reported.
  const std::pair<std::string_view, std::string> cases[] = {
      {kPage, "0\"command message of at least 1073741824 bytes exceeds the limit of 4096 bytes\""},
      {"http://127.0.0.1:8000/",
       "0\"not allowed: only the pages of talvora://localhost may call the host\""},
  };
  for (const auto& [page, answer] : cases) {
    SCOPED_TRACE(page);
    auto seen = std::make_shared<Seen>();
    // size_t{1} << 30 is 1073741824, the number the expected local answer quotes.
    channel->receive_oversized(window, page, size_t{1} << 30,
                               std::make_unique<FakeResponder>(seen));
    EXPECT_EQ(seen->answers, 1);
    EXPECT_EQ(seen->text, answer);
    EXPECT_TRUE(seen->gone);
  }
  // The accessor reports the configured limit back.
  EXPECT_EQ(channel->max_message_bytes(), 4096u);
  // Neither oversized message reached the handler.
  EXPECT_TRUE(calls.empty());
}

TEST_F(ChannelTest, ACallLeftUnansweredIsRejectedOnce) {
  // "drop" lets its Reply die unanswered, and the channel rejects it with Reply::kUnansweredText
  // before receive() returns.
  auto dropped = call("invoke", "drop");
  EXPECT_EQ(dropped->answers, 1);
  EXPECT_EQ(dropped->text, "0\"" + std::string(Reply::kUnansweredText) + "\"");

  // A task that throws after taking the call over rejects it too, from its worker thread.
  auto failed = call("invoke", "later");
  // The task runs on another thread, so the answer is awaited by running the main-thread queue
  // until it arrives.
  drain([&] { return failed->answers > 0; });
  EXPECT_EQ(failed->answers, 1);
  // The rejection carries the same text as the dropped call, not the exception's message.
  EXPECT_EQ(failed->text, dropped->text);
  EXPECT_TRUE(failed->gone);
}

TEST_F(ChannelTest, EventsReachOnlyListenersThatWantThem) {
  // The emitter is taken before any listener registers, and listeners added afterwards still hear
  // it.
  auto emitter = channel->emitter(window);
  // Listener 1 hears "ping" from any window, listener 2 hears "aimed" aimed at "main", and
  // listener 3 hears "elsewhere" only for a window named "x", which this channel does not have.
  ASSERT_EQ(call("shell", "event.listen", {{"id", 1}, {"event", "ping"}})->text, "1null");
  ASSERT_EQ(
      call("shell", "event.listen", {{"id", 2}, {"event", "aimed"}, {"target", "main"}})->text,
      "1null");
  ASSERT_EQ(
      call("shell", "event.listen", {{"id", 3}, {"event", "elsewhere"}, {"target", "x"}})->text,
      "1null");
  auto backlog = std::make_shared<CountingBacklog>();
  // Of these five, "unheard" has no listener and "elsewhere" is for another window, so the batch
  // holds three entries in emit order.
  for (const char* event : {"ping", "unheard", "aimed", "elsewhere", "ping"}) {
    ASSERT_TRUE(emitter->emit(
        event, [&](std::string& out) { out += "{\"n\":1}"; }, backlog));
  }
  // A pull's answer comes later through the main-thread queue, so the test drains until it is
  // answered.
  auto pull = call("pull", "");
  drain([&] { return pull->answers > 0; });
  EXPECT_EQ(batch(*pull), Json::parse(R"([["ping","main",{"n":1}],["aimed","main",{"n":1}],
                                          ["ping","main",{"n":1}]])"));
  // The events that nobody wanted counted as delivered at once, the rest once handed over.
  EXPECT_EQ(backlog->pending.load(), 0);
  // With nothing queued, a pull is held open instead of being answered empty.
  auto next = call("pull", "");
  EXPECT_EQ(next->answers, 0);

  // An emit from the page goes the same way; once the listener is gone it is dropped.
  EXPECT_EQ(call("shell", "event.emit", {{"event", "ping"}, {"payload", {{"k", "\u2028"}}}})->text,
            "1null");
  // The page's emit was answered at once. The held pull is answered afterwards with the event,
  // with U+2028 intact in its payload.
  drain([&] { return next->answers > 0; });
  EXPECT_EQ(batch(*next), Json::parse(R"([["ping","main",{"k":"\u2028"}]])"));
  // Removing listener 1 leaves "ping" unheard, so the pull opened next has nothing to receive.
  call("shell", "event.unlisten", {{"id", 1}});
  auto last = call("pull", "");
  EXPECT_EQ(call("shell", "event.emit", {{"event", "ping"}})->text, "1null");
  drain();
  // Even after the queue drains, that pull stays open.
  EXPECT_EQ(last->answers, 0);
}

TEST_F(ChannelTest, BytesCrossAsBase64WithTheirHeadAndTail) {
  call("shell", "event.listen", {{"id", 1}, {"event", "stream-response"}});
  // Bytes at the edges of the signed and unsigned ranges: 0, 1, 127, 128 and 255.
  const uint8_t bytes[] = {0, 1, 127, 128, 255};
  auto emitter = channel->emitter(window);
  // The head and tail texts wrap the spot where the bytes go. In the pulled entry that spot holds
  // null, and the bytes follow as base64, then the name "chunk": 00 01 7F 80 FF become "AAF/gP8=",
  // with one "=" padding the last group.
  ASSERT_TRUE(emitter->emit_bytes(
      "stream-response",
      BytesPayload{"{\"request_id\":7,\"chunk\":", bytes, "}", [](std::string&) {}, "chunk"}));
  auto pull = call("pull", "");
  drain([&] { return pull->answers > 0; });
  EXPECT_EQ(batch(*pull), Json::parse(R"([["stream-response","main",{"request_id":7,"chunk":null},
                                          "AAF/gP8=","chunk"]])"));
}

TEST_F(ChannelTest, ABacklogEmittedFromAnotherThreadIsAnsweredInBatchesAndSettlesToZero) {
  call("shell", "event.listen", {{"id", 1}, {"event", "e"}});
  auto backlog = std::make_shared<CountingBacklog>();
  // Each event carries more than 100,000 bytes, so 100 of them exceed the 10,000,000 queued bytes
  // the checks below use as their bound.
  const std::string piece(100'000, 'a');
  constexpr int kEvents = 100;
  // Emits from a thread other than the one that drains the queue.
  std::thread producer([&] {
    auto emitter = channel->emitter(window);
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(emitter->emit(
          "e", [&](std::string& out) { out += '"' + std::to_string(i) + piece + '"'; }, backlog));
    }
  });
  producer.join();
  // After the producer has finished, more than 10,000,000 bytes are still counted as queued.
  EXPECT_GT(backlog->pending.load(), 100LL * kEvents * 1000);
  drain();
  // Until the page pulls, the events wait and hold the producer back.
  EXPECT_GT(backlog->pending.load(), 100LL * kEvents * 1000);
  // Each answer stays near the batch limit and the events come in the order they were emitted.
  int next = 0, answers = 0;
  while (next < kEvents) {
    auto pull = call("pull", "");
    drain([&] { return pull->answers > 0; });
    ASSERT_EQ(pull->answers, 1);
    ++answers;
    // Adding 200,000 bytes of slack to kMaxBatchBytes, about two events' worth, lets a batch end
    // past the limit with its last event.
    EXPECT_LE(pull->text.size(), PageChannel::kMaxBatchBytes + 200'000);
    for (const Json& entry : Json::parse(pull->text)) {
      // Each payload begins with its event's index, then the piece's letters. For index 1 the
      // prefix "1a" does not match index 10's "10a", so the order check is exact.
      EXPECT_TRUE(entry[2].get<std::string>().starts_with(std::to_string(next) + "a"));
      ++next;
    }
  }
  // More than one answer proves the backlog was split into batches.
  EXPECT_GT(answers, 1);
  // Every byte counts as delivered at the end.
  EXPECT_EQ(backlog->pending.load(), 0);
}

TEST_F(ChannelTest, ANewDocumentStartsWithNothingOfTheOldOne) {
  auto backlog = std::make_shared<CountingBacklog>();
  auto emitter = channel->emitter(window);
  // "old" is the first to speak, so it becomes the window's document, and its pull is held open.
  call("shell", "event.listen", {{"id", 1}, {"event", "e"}}, "old");
  auto old_pull = call("pull", "", Json::object(), "old");
  // Event 1 answers the held pull, while event 2 finds no pull open and waits.
  ASSERT_TRUE(emitter->emit(
      "e", [](std::string& out) { out += "1"; }, backlog));
  drain([&] { return old_pull->answers > 0; });
  ASSERT_TRUE(emitter->emit(
      "e", [](std::string& out) { out += "2"; }, backlog));
  drain();

  // The view commits another document: what was owed to the old one is released, never handed on.
  channel->document_changed(window);
  // The waiting event 2 was released, bringing pending back to zero.
  EXPECT_EQ(backlog->pending.load(), 0);
  // No document listens after the change, so event 3 counts as delivered at once.
  ASSERT_TRUE(emitter->emit(
      "e", [](std::string& out) { out += "3"; }, backlog));
  drain();
  EXPECT_EQ(backlog->pending.load(), 0);

  // "new" speaks first after the change and so becomes the window's document.
  auto fresh_pull = call("pull", "", Json::object(), "new");
  call("shell", "event.listen", {{"id", 1}, {"event", "e"}}, "new");
  // A late message of the old document can't claim the window back.
  auto stale = call("pull", "", Json::object(), "old");
  // The stale pull's responder is destroyed without an answer.
  EXPECT_TRUE(stale->gone);
  EXPECT_EQ(stale->answers, 0);
  // A listen from "old" is still answered, yet the next batch holds event 4 only once, for the new
  // document's pull.
  EXPECT_EQ(call("shell", "event.listen", {{"id", 9}, {"event", "e"}}, "old")->text, "1null");
  ASSERT_TRUE(emitter->emit(
      "e", [](std::string& out) { out += "4"; }, backlog));
  drain([&] { return fresh_pull->answers > 0; });
  // Events 2 and 3 are absent, so nothing owed to the old document was handed on.
  EXPECT_EQ(batch(*fresh_pull), Json::parse(R"([["e","main",4]])"));
  // A document's commands are still answered, to that document only.
  EXPECT_EQ(call("invoke", "echo", {{"x", 1}}, "old")->text, "1{\"x\":1}");
}

// A window's document is the first to speak after the view committed it; a message under any
// other name, with the right secret or not, changes nothing of it until the view commits another.
TEST_F(ChannelTest, OnlyTheDocumentThatSpokeFirstIsAnswered) {
  auto emitter = channel->emitter(window);
  // "d" is the first to speak, so it becomes the window's document, and its pull is held.
  auto pull = call("pull", "");
  ASSERT_EQ(call("shell", "event.listen", {{"id", 1}, {"event", "e"}})->text, "1null");
  // A stranger document is refused for every kind, with the same scope text a foreign origin gets.
  for (const char* kind : {"pull", "invoke", "shell"}) {
    SCOPED_TRACE(kind);
    auto stranger = call(kind, kind == std::string("shell") ? "event.listen" : "echo",
                         {{"id", 1}, {"event", "e"}}, "intruder");
    EXPECT_EQ(stranger->answers, 1);
    EXPECT_EQ(stranger->text,
              "0\"not allowed: only the pages of talvora://localhost may call the host\"");
  }
  // None of the stranger's messages reached the handler.
  EXPECT_EQ(calls, std::vector<std::string>{});
  EXPECT_NE(log.str().find("refused a command from a document that the view does not show"),
            std::string::npos);
  // The document kept its pull and its listener.
  ASSERT_TRUE(emitter->emit("e", [](std::string& out) { out += "1"; }));
  drain([&] { return pull->answers > 0; });
  EXPECT_EQ(batch(*pull), Json::parse(R"([["e","main",1]])"));

  // After the view commits another document, the first to speak is that one.
  channel->document_changed(window);
  EXPECT_EQ(call("invoke", "echo", {{"x", 1}}, "next")->text, "1{\"x\":1}");
  // rfind at position 0 tests that the answer begins with the refusal.
  EXPECT_EQ(call("invoke", "echo", {}, "intruder")->text.rfind("0\"not allowed", 0), 0u);
}

TEST_F(ChannelTest, AWindowThatGoesReleasesItsEventsAndAnswersNoMore) {
  auto backlog = std::make_shared<CountingBacklog>();
  auto emitter = channel->emitter(window);
  call("shell", "event.listen", {{"id", 1}, {"event", "e"}});
  ASSERT_TRUE(emitter->emit(
      "e", [](std::string& out) { out += "1"; }, backlog));
  // With no pull open, the event stays queued and counted.
  drain();
  EXPECT_GT(backlog->pending.load(), 0);
  // Removing the window releases whatever was queued for it.
  channel->remove_window(window);
  EXPECT_EQ(backlog->pending.load(), 0);
  // Its emitter lives on and reports nothing wrong while the loop runs; the events go unheard.
  ASSERT_TRUE(emitter->emit(
      "e", [](std::string& out) { out += "2"; }, backlog));
  drain();
  EXPECT_EQ(backlog->pending.load(), 0);
  // A message sent to the removed window is never answered.
  auto seen = send(message("invoke", "echo"));
  EXPECT_EQ(seen->answers, 0);

  // Once the queue is closed, emit fails with a message.
  queue->close();
  auto closed = emitter->emit(
      "e", [](std::string& out) { out += "3"; }, backlog);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "the event loop has ended");
  // The failed emit left no bytes counted.
  EXPECT_EQ(backlog->pending.load(), 0);
}

TEST_F(ChannelTest, EventsReachEveryWindowThatListens) {
  // The second window is named "second", and its document "d2" speaks first through its own listen
  // below.
  const uint64_t second = channel->add_window("second");
  auto backlog = std::make_shared<CountingBacklog>();
  call("shell", "event.listen", {{"id", 1}, {"event", "e"}});
  // This listener on the second window has target "second", while the first window's listener has
  // no target.
  send(message("shell", "event.listen", {{"id", 1}, {"event", "e"}, {"target", "second"}}, "d2"),
       kPage, second);
  auto first_pull = call("pull", "");
  auto second_pull = send(message("pull", "", Json::object(), "d2"), kPage, second);
  // Each emitter stamps its window's name as the entry's second item. The untargeted listener on
  // the first window hears both events, but the targeted one on the second hears only the event
  // from "second".
  ASSERT_TRUE(channel->emitter(window)->emit(
      "e", [](std::string& o) { o += "1"; }, backlog));
  ASSERT_TRUE(channel->emitter(second)->emit(
      "e", [](std::string& o) { o += "2"; }, backlog));
  // Both pulls are awaited together, since their answers arrive on the same queue.
  drain([&] { return first_pull->answers > 0 && second_pull->answers > 0; });
  EXPECT_EQ(batch(*first_pull), Json::parse(R"([["e","main",1],["e","second",2]])"));
  EXPECT_EQ(batch(*second_pull), Json::parse(R"([["e","second",2]])"));
  // New pulls on both windows; pending is zero because both batches were delivered.
  call("pull", "");
  send(message("pull", "", Json::object(), "d2"), kPage, second);
  EXPECT_EQ(backlog->pending.load(), 0);
}

TEST_F(ChannelTest, TheShellsNoticeOfOneWindowReachesThatWindowsPageAlone) {
  const uint64_t second = channel->add_window("second");
  call("shell", "event.listen", {{"id", 1}, {"event", "host://drag-drop"}});
  send(message("shell", "event.listen", {{"id", 1}, {"event", "host://drag-drop"}}, "d2"), kPage,
       second);
  auto first_pull = call("pull", "");
  auto second_pull = send(message("pull", "", Json::object(), "d2"), kPage, second);
  // notify sends a host event for the second window only, so the first window's page gets nothing,
  // though it listens for the same name.
  channel->notify(second, "host://drag-drop", Json{{"paths", {"/tmp/a b"}}});
  drain([&] { return second_pull->answers > 0; });
  EXPECT_EQ(batch(*second_pull),
            Json::parse(R"([["host://drag-drop","second",{"paths":["/tmp/a b"]}]])"));
  EXPECT_EQ(first_pull->answers, 0);
}

TEST(MainQueueTest, RunsClosuresInOrderFromAnyThreadUntilClosed) {
  auto queue = std::make_shared<MainQueue>();
  std::vector<int> order;
  // Posts from a thread other than the one that runs them, and each post returns true while the
  // queue is open.
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue->post([&order, i] { order.push_back(i); }));
  });
  a.join();
  // All 1000 closures run, in posting order.
  drain([&] { return order.size() == 1000; });
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);

  // What is still queued when the loop ends never runs, and later posts fail.
  bool ran = false;
  // This closure is queued before close, yet it never runs.
  ASSERT_TRUE(queue->post([&] { ran = true; }));
  queue->close();
  // A post after close fails at once.
  EXPECT_FALSE(queue->post([&] { ran = true; }));
  drain();
  EXPECT_FALSE(ran);
}

TEST(ProtocolTest, LocalOriginAndAnswerTexts) {
  // Accepted: the origin alone, or followed by a path, a query or a fragment.
  for (const char* yes : {"talvora://localhost", "talvora://localhost/", "talvora://localhost?x",
                          "talvora://localhost#y", "talvora://localhost/a/b"}) {
    EXPECT_TRUE(protocol::under_local_origin(yes)) << yes;
  }
  // Refused: empty text, a shorter or longer host, a port, another scheme, and the scheme in
  // capitals.
  for (const char* no : {"", "talvora://localhos", "talvora://localhostx", "talvora://localhost:1/",
                         "http://localhost/", "TALVORA://localhost/"}) {
    EXPECT_FALSE(protocol::under_local_origin(no)) << no;
  }
  // The invalid UTF-8 byte 0xFF becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(protocol::answer_text({true, Json("a\xff")}), "1\"a\xEF\xBF\xBD\"");
  // A rejection is "0" followed by the JSON of its value.
  EXPECT_EQ(protocol::answer_text({false, Json("no")}), "0\"no\"");
}

}  // namespace
}  // namespace talvora::shell
