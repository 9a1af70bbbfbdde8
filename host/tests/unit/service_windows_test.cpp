// The windows and application groups through the page channel, as raw messages: every refusal and
// every check is the host's, whatever the page script would have sent.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "collect_responder.h"
#include "shell/channel.h"
#include "shell/main_queue.h"
#include "shell/services/call_rules.h"
#include "shell/services/fs_service.h"
#include "shell/services/window_control.h"
#include "shell/services/window_service.h"

namespace talvora::shell::services {
namespace {

constexpr char kSecret[] = "s3cret";

using test::Collect;

// Logical size and position (800x600 at 10,20) differ from the physical values (1600x1200 at
// 22,86, scale 2), so a test can tell which kind the service answered with; maximized_ and the two
// counters record what calls reached the window.
class FakeWindow final : public WindowControl {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::pair<double, double> inner_size() const override { return {800, 600}; }
  std::pair<int32_t, int32_t> outer_position() const override { return {10, 20}; }
  bool maximized() const override { return maximized_; }
  bool visible() const override { return true; }
  bool decorated() const override { return true; }
  bool fullscreen() const override { return false; }
  std::optional<Rect> current_monitor() const override { return Rect{0, 0, 1920, 1080}; }
  std::vector<Rect> monitors() const override { return {Rect{0, 0, 1920, 1080}}; }
  void set_decorated(bool) override {}
  void set_inner_size(double, double) override {}
  void set_outer_position(int32_t, int32_t) override {}
  void set_maximized(bool on) override { maximized_ = on; }
  void set_fullscreen(bool) override {}
  void show_and_focus() override {}
  std::string title() const override { return "Title of " + label_; }
  Size inner_size_physical() const override { return {1600, 1200}; }
  Size outer_size_physical() const override { return {1604, 1250}; }
  Position inner_position_physical() const override { return {22, 86}; }
  Position outer_position_physical() const override { return {20, 40}; }
  double scale_factor() const override { return 2; }
  bool minimized() const override { return false; }
  bool focused() const override { return true; }
  bool resizable() const override { return true; }
  std::string theme() const override { return "dark"; }
  std::optional<Monitor> monitor_now() const override {
    return Monitor{"screen", {0, 0}, {3840, 2160}, 2};
  }
  std::vector<Monitor> all_monitors() const override { return {*monitor_now()}; }
  void center() override { ++centered; }
  void show_window() override {}
  void close_window() override { ++closed; }
  void focus() override {}
  void toggle_maximized() override { maximized_ = !maximized_; }

  // Read by the tests to see whether center() or close_window() reached this window, and how
  // often.
  int centered = 0, closed = 0;

 private:
  std::string label_;
  bool maximized_ = false;
};

// find() searches by label and gives nullptr when none matches; create() never fails and never
// checks labels, so any refusal of a duplicate label seen in the tests comes from the service.
class FakeDirectory final : public WindowDirectory {
 public:
  WindowControl* find(const std::string& label) override {
    for (auto& w : windows)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  std::vector<WindowControl*> all() override {
    std::vector<WindowControl*> out;
    for (auto& w : windows) out.push_back(w.get());
    return out;
  }
  Result<void> create(const WindowOptions& options) override {
    created.push_back(options);
    windows.push_back(std::make_unique<FakeWindow>(options.window.label));
    return {};
  }
  std::vector<std::unique_ptr<FakeWindow>> windows;
  // Every WindowOptions the service handed to create(), in order; tests read back() to see what a
  // call produced.
  std::vector<WindowOptions> created;
};

class WindowServicesTest : public ::testing::Test {
 protected:
  // The channel registers "main" and the directory gets a FakeWindow of the same label, so the
  // service can find the calling window by name; the groups are registered after both exist.
  WindowServicesTest() {
    ChannelSettings settings;
    settings.secret = kSecret;
    channel = std::make_unique<PageChannel>(std::move(settings), queue, log);
    main = channel->add_window("main");
    directory.windows.push_back(std::make_unique<FakeWindow>("main"));
    add_window_services(*channel, directory);
    add_refused_services(*channel);
    // The fs group is registered so that "fs" counts as an enabled group in the not-offered test.
    add_fs_services(*channel, std::make_shared<FsScope>("", ""), std::make_shared<FileHandoffs>());
  }

  // The answer as the page script reads it: "1" and the value, or "0" and the rejection.
  std::string call(const std::string& name, Json args = Json::object(), uint64_t from = 0,
                   const std::string& doc = "doc-1") {
    // The answer is read as soon as receive() returns, so a call whose answer is not given
    // synchronously reads as an empty string.
    auto into = std::make_shared<std::string>();
    const std::string text =
        Json{{"secret", kSecret}, {"doc", doc}, {"kind", "shell"}, {"cmd", name}, {"args", args}}
            .dump();
    // A `from` of 0 means the call comes from the main window.
    channel->receive(from ? from : main, "talvora://localhost/", text,
                     std::make_unique<Collect>(into));
    return *into;
  }

  // Builds the text a refusal arrives as, for example "0" then "\"app > hide is not allowed\"".
  static std::string rejected(const std::string& text) { return "0" + Json(text).dump(); }

  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::ostringstream log;
  std::unique_ptr<PageChannel> channel;
  uint64_t main = 0;
  FakeDirectory directory;
};

TEST_F(WindowServicesTest, RefusedOperationsAndAbsentGroupsAnswerRawCallsWithTheirTexts) {
  // Each refused operation is tried with a label and values, so the refusal cannot come from
  // missing arguments.
  for (std::string_view op : kRefusedWindowOperations) {
    const std::string name = "window." + std::string(op);
    const std::string answer = call(name, {{"label", "main"}, {"values", {1, 2}}});
    EXPECT_EQ(answer, rejected("window > " + std::string(op) + " is not allowed"));
  }
  EXPECT_EQ(call("app.hide"), rejected("app > hide is not allowed"));
  EXPECT_EQ(call("app.show"), rejected("app > show is not allowed"));
  for (std::string_view group : kAbsentGroups)
    EXPECT_EQ(call(std::string(group) + ".anything"),
              rejected("module " + std::string(group) + " is not enabled"));
  // The refused calls never reached the window: it is still not maximized.
  EXPECT_FALSE(directory.windows[0]->maximized());
}

TEST_F(WindowServicesTest, AnOperationThatAnEnabledGroupDoesNotOfferIsNamedAsNotOffered) {
  // Names are case sensitive ("SetTitle", "Hide"); "fs." and "fs" both leave an empty operation,
  // shown as "", and an empty name gives an empty module, hence the two spaces.
  const std::pair<const char*, const char*> calls[] = {
      {"fs.stat", "fs > stat is not offered"},
      {"fs.readfile", "fs > readfile is not offered"},
      {"window.SetTitle", "window > SetTitle is not offered"},
      {"app.Hide", "app > Hide is not offered"},
      {"event.once", "event > once is not offered"},
      {"fs.", "fs > \"\" is not offered"},
      {"fs", "fs > \"\" is not offered"},
      {"fsx.stat", "module fsx is not enabled"},
      {"", "module  is not enabled"},
  };
  for (const auto& [name, text] : calls) EXPECT_EQ(call(name), rejected(text)) << name;
}

TEST_F(WindowServicesTest, QueriesAnswerInPhysicalPixelsForTheNamedOrCallingWindow) {
  // With no label the calling window is the subject.
  EXPECT_EQ(call("window.getCurrent"), R"(1{"label":"main"})");
  // 1600x1200 is the fake's physical size, not its logical 800x600.
  EXPECT_EQ(call("window.innerSize"), R"(1{"height":1200,"width":1600})");
  EXPECT_EQ(call("window.outerPosition", {{"label", "main"}}), R"(1{"x":20,"y":40})");
  EXPECT_EQ(call("window.currentMonitor"),
            R"(1{"name":"screen","position":{"x":0,"y":0},"scaleFactor":2.0,)"
            R"("size":{"height":2160,"width":3840}})");
  // An unknown label is a not-found refusal, while a label of the wrong type fails argument
  // parsing.
  EXPECT_EQ(call("window.title", {{"label", "nobody"}}), rejected(R"(window "nobody" not found)"));
  EXPECT_EQ(call("window.title", {{"label", 5}}).substr(0, 14), R"(0"invalid args)");
  // center and internalToggleMaximize answer null, and the next checks show both reached the fake.
  EXPECT_EQ(call("window.center"), "1null");
  EXPECT_EQ(call("window.internalToggleMaximize"), "1null");
  EXPECT_EQ(directory.windows[0]->centered, 1);
  EXPECT_TRUE(directory.windows[0]->maximized());
}

TEST_F(WindowServicesTest, CreateTakesPagesOfTheLocalOriginAndRefusesALabelInUse) {
  // Pages of the local origin are stored as a path without the leading slash, query and fragment
  // kept; the bare origin and the empty URL both become an empty path.
  const std::pair<const char*, const char*> urls[] = {
      {"", ""},
      {"index.html", "index.html"},
      {"/chat?x=1#y", "chat?x=1#y"},
      {"talvora://localhost/a/b", "a/b"},
      {"talvora://localhost", ""},
  };
  int n = 0;
  for (const auto& [url, path] : urls) {
    const std::string label = "w" + std::to_string(n++);
    const std::string answer =
        call("window.create", {{"label", label}, {"options", {{"url", url}}}});
    EXPECT_EQ(answer, "1{\"label\":\"" + label + "\"}") << url;
    EXPECT_EQ(directory.created.back().window.url, path) << url;
  }
  // Other hosts, lookalike origins and other schemes are refused; the label "other" is never
  // taken, so each attempt fails on its URL alone.
  for (const char* url : {"https://127.0.0.1/", "talvora://localhostx/", "javascript:alert(1)",
                          "file:///etc/passwd", "data:text/html,x"}) {
    const std::string answer =
        call("window.create", {{"label", "other"}, {"options", {{"url", url}}}});
    EXPECT_EQ(answer,
              rejected("window url " + Json(url).dump() + " is not a page of talvora://localhost"));
  }
  // "main" is already in the directory from the fixture.
  EXPECT_EQ(call("window.create", {{"label", "main"}}),
            rejected(R"(a window with the label "main" already exists)"));
  EXPECT_NE(call("window.create", {{"label", ""}}).find("must not be empty"), std::string::npos);
  const std::string wide =
      call("window.create", {{"label", "x"}, {"options", {{"width", "wide"}}}});
  EXPECT_NE(wide.find("invalid args `width`"), std::string::npos) << wide;
  // Only the five accepted URLs reached create(); the refused URLs, the duplicate, the empty label
  // and the bad width made none.
  EXPECT_EQ(directory.created.size(), std::size(urls));

  // Options not given stay unset: y is left empty rather than 0.
  const Json options = {
      {"title", "T"}, {"width", 300}, {"x", -5}, {"center", true}, {"visible", false}};
  ASSERT_EQ(call("window.create", Json{{"label", "placed"}, {"options", options}}).substr(0, 1),
            "1");
  const WindowOptions& o = directory.created.back();
  EXPECT_EQ(o.window.title, "T");
  EXPECT_EQ(o.window.width, 300);
  EXPECT_EQ(o.x, -5);
  EXPECT_FALSE(o.y.has_value());
  EXPECT_TRUE(o.center);
  EXPECT_FALSE(o.window.visible);
  // The main window is listed first, then the created ones; only the prefix is compared.
  EXPECT_EQ(call("window.getAll").substr(0, 29), R"(1[{"label":"main"},{"label":")");
}

}  // namespace
}  // namespace talvora::shell::services
