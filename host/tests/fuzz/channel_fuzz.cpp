// Fuzz target for the page channel's message handler: any bytes from any address are answered at
// most once, an answer for the page script is one of its three forms, nothing hangs, and no value
// that reaches a command nests deeper than the reader's limit (the commands below write their
// arguments back, which recurses). The first byte picks the sender's address; the channel's
// secret is "s3cret", which the seeds use; the "deep-" seeds sit at the limit.
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_reader.h"
#include "shell/channel.h"
#include "shell/main_queue.h"

using namespace talvora::shell;

namespace {

struct Count {
  int settled = 0;
  std::string text;
};

class CountingResponder final : public Responder {
 public:
  explicit CountingResponder(std::shared_ptr<Count> count) : count_(std::move(count)) {}
  void answer(std::string text) override {
    ++count_->settled;
    count_->text = std::move(text);
  }

 private:
  std::shared_ptr<Count> count_;
};

// Levels of arrays and objects in `value`, counted without recursing.
int depth_of(const nlohmann::json& value) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level);
    for (const auto& child : *v) todo.emplace_back(&child, level + 1);
  }
  return deepest;
}

struct Fixture {
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::ostringstream log;
  std::unique_ptr<PageChannel> channel;
  uint64_t window = 0;

  Fixture() {
    ChannelSettings settings;
    settings.secret = "s3cret";
    settings.max_message_bytes = 1 << 16;
    settings.handler = [](CommandCall call) {
      // The arguments sit one level below the message.
      if (depth_of(call.args) >= talvora::platform::kMaxJsonNesting) abort();
      if (call.name == "echo") return call.reply.resolve(call.args);
      if (call.name == "emit") {
        (void)call.window->emit("e", [&](std::string& out) { out += call.args.dump(); });
        return call.reply.resolve(nullptr);
      }
      if (call.name == "drop") return;
      call.reply.reject("command " + call.name + " not found");
    };
    channel = std::make_unique<PageChannel>(std::move(settings), queue, log);
    window = channel->add_window("main");
  }
};

const char* const kAddresses[] = {"talvora://localhost/", "talvora://localhost",
                                  "http://127.0.0.1/", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  if (size == 0) return 0;
  const char* address = kAddresses[data[0] % 4];
  if (data[0] & 0x80) fixture->channel->document_changed(fixture->window);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto count = std::make_shared<Count>();
  fixture->channel->receive(fixture->window, address, text,
                            std::make_unique<CountingResponder>(count));
  // Bounded: the queue holds what this one message caused, and nothing posts itself again.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (count->settled > 1) abort();
  if (count->settled == 1 && !count->text.empty()) {
    const char mark = count->text[0];
    if (mark == '0' || mark == '1') {
      if (!nlohmann::json::accept(count->text.substr(1))) abort();
    } else if (mark == '[' && !nlohmann::json::accept(count->text)) {
      abort();
    }
  }
  return 0;
}
