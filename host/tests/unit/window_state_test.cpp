/*
 * Tests for the window state table and the window-state plugin built on it. FakeWindow answers
 * every getter from public fields, but its setters only append a line to log. The record tests set
 * those fields and check which of them the table takes. The apply tests compare the log, so they
 * check both which changes are made and their order. The file tests each run in a new temporary
 * folder, and the plugin tests drive setup, window_created, close_requested, exit and command the
 * way the shell calls them.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "in_child.h"

namespace talvora::shell {
namespace {

namespace fs = std::filesystem;

// Two monitors side by side, as x, y, width, height: kRight starts at x 1920, where kLeft ends.
// The record and apply cases below use this shared edge to test positions.
constexpr Rect kLeft{0, 0, 1920, 1080};
constexpr Rect kRight{1920, 0, 1280, 1024};

// A window that keeps its aspects in plain fields and logs every change asked of it.
class FakeWindow final : public WindowPlacement {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  std::pair<double, double> inner_size() const override { return {width, height}; }
  std::pair<int32_t, int32_t> outer_position() const override { return {x, y}; }
  bool maximized() const override { return is_maximized; }
  bool visible() const override { return is_visible; }
  bool decorated() const override { return is_decorated; }
  bool fullscreen() const override { return is_fullscreen; }
  std::optional<Rect> current_monitor() const override { return monitor; }
  std::vector<Rect> monitors() const override { return all_monitors; }
  std::optional<Rect> normal_placement() const override { return normal; }

  // The setters leave the fields unchanged, so after apply the getters still report the window's
  // original placement. Only log shows what was asked.
  void set_decorated(bool on) override { log.push_back(on ? "decorate" : "undecorate"); }
  void set_inner_size(double w, double h) override {
    std::ostringstream s;
    s << "size " << w << "x" << h;
    log.push_back(s.str());
  }
  void set_outer_position(int32_t px, int32_t py) override {
    log.push_back("move " + std::to_string(px) + "," + std::to_string(py));
  }
  void set_maximized(bool on) override { log.push_back(on ? "maximize" : "unmaximize"); }
  void set_fullscreen(bool on) override { log.push_back(on ? "fullscreen" : "unfullscreen"); }
  void show_and_focus() override { log.push_back("show"); }

  // By default the window is 960x600 at 100,80 on kLeft, not maximised, visible and decorated.
  // Most expected records are built from these values.
  double width = 960, height = 600;
  int32_t x = 100, y = 80;
  bool is_maximized = false, is_visible = true, is_decorated = true, is_fullscreen = false;
  std::optional<Rect> monitor = kLeft;
  std::vector<Rect> all_monitors = {kLeft, kRight};
  // The placement from before a maximise. It is empty until a case sets it.
  std::optional<Rect> normal;
  std::vector<std::string> log;

 private:
  std::string label_;
};

// The record already in the table before each record case, as width, height, x, y, maximized,
// visible, decorated, fullscreen. Any field the table does not take shows up as one of these
// values.
const WindowState kEarlier{500, 400, 10, 20, false, true, true, false};

TEST(WindowStateRecord, TakesOnlyWhatTheRulesAllow) {
  struct Case {
    const char* name;
    void (*change)(FakeWindow&);
    uint32_t flags;
    WindowState expected;
  };
  // Rules the cases pin down. A maximised window keeps its earlier size and position unless it has
  // a normal placement. A size of zero or less is not taken. A position is taken only when it lies
  // inside the current monitor, with the right edge excluded. Flags limit which fields are read at
  // all.
  const Case cases[] = {
      {"normal window: everything",
       [](FakeWindow&) {},
       kStateAll,
       {960, 600, 100, 80, false, true, true, false}},
      {"maximised: size and position kept",
       [](FakeWindow& w) {
         w.is_maximized = true;
         w.width = 1920;
         w.height = 1050;
         w.x = 0;
         w.y = 0;
       },
       kStateAll,
       {500, 400, 10, 20, true, true, true, false}},
      {"maximised before the last resize was still: the placement before the maximise",
       [](FakeWindow& w) {
         w.is_maximized = true;
         w.width = 1920;
         w.height = 1050;
         w.x = 0;
         w.y = 0;
         // This placement starts at 210,90, inside kLeft, so both its size 800x500 and its
         // position replace the earlier ones.
         w.normal = Rect{210, 90, 800, 500};
       },
       kStateAll,
       {800, 500, 210, 90, true, true, true, false}},
      {"placement before the maximise off the monitor: size only",
       [](FakeWindow& w) {
         w.is_maximized = true;
         // x 1930 lies past kLeft's right edge at 1920, so only the size 800x500 is taken and the
         // earlier position 10,20 stays.
         w.normal = Rect{1930, 90, 800, 500};
       },
       kStateAll,
       {800, 500, 10, 20, true, true, true, false}},
      {"placement before the maximise, size flag only",
       [](FakeWindow& w) {
         // With only the size flag, the placement from before the maximise still gives the size,
         // but maximized keeps the earlier false.
         w.is_maximized = true;
         w.normal = Rect{210, 90, 800, 500};
       },
       kStateSize,
       {800, 500, 10, 20, false, true, true, false}},
      {"zero width: size kept",
       [](FakeWindow& w) { w.width = 0; },
       kStateAll,
       {500, 400, 100, 80, false, true, true, false}},
      {"negative height: size kept",
       [](FakeWindow& w) { w.height = -3; },
       kStateAll,
       {500, 400, 100, 80, false, true, true, false}},
      {"position outside the current monitor: kept",
       [](FakeWindow& w) {
         w.x = 2000;  // on the right monitor, but the window is reported on the left one
       },
       kStateAll,
       {960, 600, 10, 20, false, true, true, false}},
      {"position just past the monitor's edge: kept",
       [](FakeWindow& w) { w.x = 1920; },
       kStateAll,
       {960, 600, 10, 20, false, true, true, false}},
      {"no current monitor: position kept",
       [](FakeWindow& w) { w.monitor.reset(); },
       kStateAll,
       {960, 600, 10, 20, false, true, true, false}},
      {"on the second monitor",
       [](FakeWindow& w) {
         // Once the current monitor is kRight, x 1930 lies inside it and the position is taken.
         // Compare the case above, where x 2000 was refused against kLeft.
         w.x = 1930;
         w.y = 5;
         w.monitor = kRight;
       },
       kStateAll,
       {960, 600, 1930, 5, false, true, true, false}},
      {"hidden, undecorated, full screen",
       [](FakeWindow& w) {
         w.is_visible = false;
         w.is_decorated = false;
         w.is_fullscreen = true;
       },
       kStateAll,
       {960, 600, 100, 80, false, false, false, true}},
      {"size flag only",
       [](FakeWindow& w) {
         // With only kStateSize, the change to visible is ignored and the position stays 10,20.
         // Only width and height come from the window.
         w.is_maximized = false;
         w.is_visible = false;
       },
       kStateSize,
       {960, 600, 10, 20, false, true, true, false}},
      {"position and visible flags",
       [](FakeWindow& w) {
         // Position and visible are taken, but decorated stays true because its flag is missing.
         w.is_visible = false;
         w.is_decorated = false;
       },
       kStatePosition | kStateVisible,
       {500, 400, 100, 80, false, false, true, false}},
      {"maximised flag without size",
       [](FakeWindow& w) { w.is_maximized = true; },
       kStateMaximized | kStateSize,
       {500, 400, 10, 20, true, true, true, false}},
      {"no flags", [](FakeWindow& w) { w.is_fullscreen = true; }, 0, kEarlier},
  };
  // Each case starts from a new table holding kEarlier under "main", so no case sees another's
  // changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowStateTable table;
    table.set("main", kEarlier);
    FakeWindow window("main");
    c.change(window);
    table.record(window, c.flags);
    ASSERT_NE(table.find("main"), nullptr);
    EXPECT_EQ(*table.find("main"), c.expected);
  }
}

// With no earlier record and no placement from before the maximise, there is no size or position
// to keep, so those fields are zero while the flags are still taken. A label that was never
// recorded has no entry at all.
TEST(WindowStateRecord, FirstRecordOfAMaximisedWindowHasNoPlacement) {
  WindowStateTable table;
  FakeWindow window("other");
  window.is_maximized = true;
  table.record(window);
  EXPECT_EQ(*table.find("other"), (WindowState{0, 0, 0, 0, true, true, true, false}));
  EXPECT_EQ(table.find("main"), nullptr);
}

// Apply order, as seen in every full case: decoration, size, position, maximise, full screen, then
// show. unmaximize never appears, but unfullscreen is sent whenever the full-screen flag is set.
// Positions are checked against all monitors, not only the current one.
TEST(WindowStateApply, AppliesInOrderAndOnlyWhatTheRecordAllows) {
  struct Case {
    const char* name;
    WindowState record;
    uint32_t flags;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"everything",
       {700, 500.5, 40, 50, true, true, false, true},
       kStateAll,
       {"undecorate", "size 700x500.5", "move 40,50", "maximize", "fullscreen", "show"}},
      {"plain record",
       {700, 500, 40, 50, false, true, true, false},
       kStateAll,
       {"decorate", "size 700x500", "move 40,50", "unfullscreen", "show"}},
      {"position on the second monitor",
       {700, 500, 3000, 900, false, true, true, false},
       kStateAll,
       {"decorate", "size 700x500", "move 3000,900", "unfullscreen", "show"}},
      {"position off every monitor: size only",
       {700, 500, 5000, 5000, false, true, true, false},
       kStateAll,
       {"decorate", "size 700x500", "unfullscreen", "show"}},
      {"negative position off every monitor",
       {700, 500, -800, 10, false, true, true, false},
       kStateAll,
       {"decorate", "size 700x500", "unfullscreen", "show"}},
      {"hidden",
       {700, 500, 40, 50, false, false, true, false},
       kStateAll,
       {"decorate", "size 700x500", "move 40,50", "unfullscreen"}},
      {"maximised without a size",
       {0, 0, 0, 0, true, true, true, false},
       kStateAll,
       {"decorate", "move 0,0", "maximize", "unfullscreen", "show"}},
      {"size and maximised flags",
       {700, 500, 40, 50, true, true, false, true},
       kStateSize | kStateMaximized,
       {"size 700x500", "maximize"}},
      {"position and visible flags",
       {700, 500, 40, 50, true, true, false, true},
       kStatePosition | kStateVisible,
       {"move 40,50", "show"}},
      {"no flags", {700, 500, 40, 50, true, true, false, true}, 0, {}},
  };
  // apply returns true for each of these records, even when the flags allow no change at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowStateTable table;
    table.set("main", c.record);
    FakeWindow window("main");
    EXPECT_TRUE(table.apply(window, c.flags));
    EXPECT_EQ(window.log, c.expected);
  }
}

// Each of the six variants changes one field in turn: width, y, maximized, visible, decorated and
// fullscreen. Each must count as saved.
TEST(WindowStateApply, NothingSavedOrMissingRestoresNothing) {
  EXPECT_TRUE(WindowState{}.nothing_saved());
  for (WindowState changed :
       {WindowState{1, 0}, WindowState{0, 0, 0, 1}, WindowState{0, 0, 0, 0, true},
        WindowState{0, 0, 0, 0, false, false}, WindowState{0, 0, 0, 0, false, true, false},
        WindowState{0, 0, 0, 0, false, true, true, true}})
    EXPECT_FALSE(changed.nothing_saved());

  // A record that saved nothing and a label with no record both make apply return false and send
  // no change to the window.
  WindowStateTable table;
  table.set("main", WindowState{});
  FakeWindow main("main"), other("other");
  EXPECT_FALSE(table.apply(main));
  EXPECT_FALSE(table.apply(other));
  EXPECT_TRUE(main.log.empty());
  EXPECT_TRUE(other.log.empty());
}

// Labels with non-ASCII bytes, quotes and the empty string, fractional sizes and the extreme int32
// coordinates all have to survive encoding. Re-encoding the decoded table must give the same text
// byte for byte.
TEST(WindowStateEncoding, RoundTrips) {
  WindowStateTable table;
  table.set("main", {960, 600, 100, 80, false, true, true, false});
  table.set("zwei \xc3\xbc \"quoted\"", {1234.5, 0.25, -1920, INT32_MIN, true, false, false, true});
  table.set("", {0, 0, INT32_MAX, 0, false, true, true, false});
  const std::string text = table.encode();
  auto decoded = WindowStateTable::decode(text);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->records(), table.records());
  EXPECT_EQ(decoded->encode(), text);

  EXPECT_EQ(WindowStateTable().encode(), "{}");
  // The first field after "main" is decorated, then fullscreen, then height, so a record's keys
  // are written in alphabetical order.
  EXPECT_EQ(table.encode().find("\"main\":{\"decorated\":true,\"fullscreen\":false,\"height\":600"),
            table.encode().find("\"main\":"));
}

TEST(WindowStateEncoding, RejectsDamagedText) {
  const std::string good =
      R"("width":1,"height":2,"x":3,"y":4,"maximized":false,"visible":true,"decorated":true,)"
      R"("fullscreen":false)";
  // Each text is broken in one way only: it is empty, truncated, or not an object at the top.
  // Others have a record that is not an object, a missing field, an incomplete second record, a
  // value of the wrong type, a negative width, a fractional x, x one past INT32_MAX, or y one
  // below INT32_MIN.
  const std::string cases[] = {
      "",
      "{",
      "{\"main\":{" + good,
      "[]",
      "null",
      "\"main\"",
      R"({"main":1})",
      R"({"main":[]})",
      R"({"main":{}})",
      R"({"main":{"width":1,"height":2,"x":3,"y":4,"maximized":false,"visible":true,"decorated":true}})",
      "{\"main\":{" + good + "},\"other\":{\"width\":1}}",
      R"({"main":{"width":"1","height":2,"x":3,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
      R"({"main":{"width":-1,"height":2,"x":3,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
      R"({"main":{"width":1,"height":2,"x":3.5,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
      R"({"main":{"width":1,"height":2,"x":2147483648,"y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
      R"({"main":{"width":1,"height":2,"x":3,"y":-2147483649,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
      R"({"main":{"width":1,"height":2,"x":3,"y":4,"maximized":0,"visible":true,"decorated":true,"fullscreen":false}})",
      R"({"main":{"width":1,"height":2,"x":3,"y":4,"maximized":false,"visible":null,"decorated":true,"fullscreen":false}})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto decoded = WindowStateTable::decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().empty());
  }
  // A file nested deeper than any table reads as an error that says so.
  auto deep = WindowStateTable::decode("{\"main\":" + std::string(100000, '[') +
                                       std::string(100000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nest deeper than 127 levels"), std::string::npos) << deep.error();
  // The same fields, wrapped properly, decode. So each rejection above comes from its damage
  // alone.
  auto ok = WindowStateTable::decode("{\"main\":{" + good + "}}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok->find("main"), (WindowState{1, 2, 3, 4, false, true, true, false}));
}

// Each test gets its own folder made by mkdtemp. TearDown removes it through an error_code, so a
// failed removal does not throw.
class WindowStateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the path is held in a writable
    // std::string.
    std::string pattern = (fs::temp_directory_path() / "talvora-winstate-XXXXXX");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Reads the file as raw bytes; a file that cannot be opened reads as an empty string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Sorted, so that comparisons do not depend on the order in which the directory lists its
  // entries.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

// save creates both missing folders with permissions 0700, writes exactly encode(), and leaves no
// other entry, such as a temporary file, next to the file.
TEST_F(WindowStateFiles, SaveCreatesPrivateFoldersAndLeavesOnlyTheFile) {
  WindowStateTable table;
  table.set("main", {700, 500, 40, 50, true, true, true, false});
  const fs::path folder = root_ / "config" / "com.brasko.talvora";
  const fs::path file = folder / ".window-state";
  ASSERT_TRUE(table.save(file.string()));
  for (const fs::path& made : {root_ / "config", folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits of st_mode, dropping the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(read(file), table.encode());
  EXPECT_EQ(names(folder), std::vector<std::string>{".window-state"});
  EXPECT_EQ(WindowStateTable::load(file.string()).records(), table.records());

  // A second save replaces the whole file.
  table.set("main", WindowState{});
  ASSERT_TRUE(table.save(file.string()));
  EXPECT_EQ(read(file), table.encode());
  EXPECT_EQ(names(folder), std::vector<std::string>{".window-state"});
}

// Two failing saves: one where a folder would have to be made under a regular file, and one where
// a non-empty folder sits at the file's own path.
TEST_F(WindowStateFiles, FailedSaveReportsAndLeavesNoDebris) {
  WindowStateTable table;
  table.set("main", {700, 500, 40, 50, false, true, true, false});

  // The folder's parent is a file.
  write(root_ / "blocker", "x");
  auto under_file = table.save((root_ / "blocker" / "app" / ".window-state").string());
  EXPECT_FALSE(under_file);

  // The file's place is taken by a folder that is not empty: the rename fails.
  const fs::path folder = root_ / "app";
  write(folder / ".window-state" / "inside", "keep");
  auto over_folder = table.save((folder / ".window-state").string());
  ASSERT_FALSE(over_folder);
  // The error names the path it could not write, and the folder still holds only the blocking
  // folder with its content unchanged.
  EXPECT_NE(over_folder.error().find(".window-state"), std::string::npos) << over_folder.error();
  EXPECT_EQ(names(folder), std::vector<std::string>{".window-state"});
  EXPECT_EQ(read(folder / ".window-state" / "inside"), "keep");
}

// A missing file, a truncated one, a folder and a FIFO all load as an empty table instead of an
// error.
TEST_F(WindowStateFiles, LoadOfMissingOrDamagedFileIsEmpty) {
  EXPECT_TRUE(
      WindowStateTable::load((root_ / "none" / ".window-state").string()).records().empty());
  write(root_ / "damaged", "{\"main\":{\"width\":9");
  EXPECT_TRUE(WindowStateTable::load((root_ / "damaged").string()).records().empty());
  fs::create_directories(root_ / "a-folder");
  EXPECT_TRUE(WindowStateTable::load((root_ / "a-folder").string()).records().empty());
  // A pipe with no writer must not hold up the start of the program.
  const fs::path pipe = root_ / "a-pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The FIFO load goes through in_child and comes back as the record count, which must be "0".
  auto loaded = talvora::test::in_child(
      [&] { return std::to_string(WindowStateTable::load(pipe.string()).records().size()); });
  EXPECT_EQ(loaded, "0");
}

// The plugin through its hooks, as the shell drives it.
class WindowStatePluginTest : public WindowStateFiles {
 protected:
  // The plugin keeps its state in .window-state directly inside the folder it was given.
  fs::path file() const { return root_ / "app" / ".window-state"; }

  // Builds the plugin for root_/app and runs setup. The restore tests show that a file saved
  // earlier is read at this point.
  std::unique_ptr<Plugin> started() {
    auto plugin = make_window_state_plugin((root_ / "app").string());
    EXPECT_EQ(plugin->name(), "window-state");
    plugin->setup();
    return plugin;
  }

  // Runs one page command and returns its outcome.
  Outcome call(Plugin& plugin, const std::string& name, const Json& args,
               std::vector<FakeWindow*> windows) {
    Outcome out;
    bool answered = false;
    plugin.command(name, args, Reply([&](Outcome o) {
                     out = std::move(o);
                     answered = true;
                   }),
                   [&](const std::string& label) -> WindowPlacement* {
                     for (FakeWindow* w : windows)
                       if (w->label() == label) return w;
                     return nullptr;
                   });
    EXPECT_TRUE(answered) << name;
    return out;
  }
};

// On a first run, creating a window applies nothing and writes no file. The close request takes
// the state, but only exit writes it: 800 wide at x 300, with the rest taken from the defaults.
TEST_F(WindowStatePluginTest, FirstRunRecordsAtCreationCloseAndExit) {
  auto plugin = started();
  FakeWindow main("main");
  plugin->window_created(main);
  EXPECT_TRUE(main.log.empty());  // nothing to restore
  EXPECT_FALSE(fs::exists(file()));

  main.x = 300;
  main.width = 800;
  plugin->close_requested(main);
  main.x = 999;  // moves after the close request are not seen
  EXPECT_FALSE(fs::exists(file()));
  plugin->exit({});

  auto saved = WindowStateTable::load(file().string());
  ASSERT_NE(saved.find("main"), nullptr);
  EXPECT_EQ(*saved.find("main"), (WindowState{800, 600, 300, 80, false, true, true, false}));
}

TEST_F(WindowStatePluginTest, NextRunRestoresAndExitRecordsLiveWindows) {
  WindowStateTable table;
  table.set("main", {700, 500, 40, 50, true, true, true, false});
  table.set("gone", {300, 200, 1, 2, false, true, true, false});
  ASSERT_TRUE(table.save(file().string()));

  // setup reads the saved file, and window_created applies main's record in full. fresh has no
  // record, so it gets no calls.
  auto plugin = started();
  FakeWindow main("main"), fresh("fresh"), untracked("untracked");
  plugin->window_created(main);
  EXPECT_EQ(main.log, (std::vector<std::string>{"decorate", "size 700x500", "move 40,50",
                                                "maximize", "unfullscreen", "show"}));
  plugin->window_created(fresh);
  EXPECT_TRUE(fresh.log.empty());

  // Still alive at exit: recorded then. Unmaximised meanwhile and moved.
  main.x = 60;
  fresh.is_decorated = false;
  untracked.x = 5;
  // untracked never went through window_created, so it is not recorded. That leaves three records:
  // main and fresh as they are now, and gone kept from the file. main is now reported as not
  // maximised, so its own 960x600 at 60,80 is taken.
  plugin->exit({&main, &fresh, &untracked});
  auto saved = WindowStateTable::load(file().string());
  EXPECT_EQ(saved.records().size(), 3u);
  EXPECT_EQ(*saved.find("main"), (WindowState{960, 600, 60, 80, false, true, true, false}));
  EXPECT_EQ(*saved.find("fresh"), (WindowState{960, 600, 100, 80, false, true, false, false}));
  EXPECT_EQ(*saved.find("gone"), (WindowState{300, 200, 1, 2, false, true, true, false}));
}

TEST_F(WindowStatePluginTest, DamagedFileStartsEmptyAndIsReplacedAtExit) {
  write(file(), "{\"main\": {\"width\": 700, \"hei");
  auto plugin = started();
  FakeWindow main("main");
  plugin->window_created(main);
  EXPECT_TRUE(main.log.empty());
  plugin->close_requested(main);
  plugin->exit({});
  // Decoded rather than loaded, because load would turn a damaged file into an empty table and
  // hide the failure.
  auto saved = WindowStateTable::decode(read(file()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved->find("main"), (WindowState{960, 600, 100, 80, false, true, true, false}));
}

TEST_F(WindowStatePluginTest, FailedWriteAtExitIsIgnored) {
  // root_/app is a regular file, so the save at exit fails. exit must not throw, and the blocking
  // file must stay as it was.
  write(root_ / "app", "not a folder");
  auto plugin = started();
  FakeWindow main("main");
  plugin->window_created(main);
  plugin->close_requested(main);
  plugin->exit({});
  EXPECT_EQ(read(root_ / "app"), "not a folder");

  // Without a folder, the lifecycle hooks still run quietly, but the page command reports that it
  // has nowhere to save.
  auto no_folder = make_window_state_plugin(std::nullopt);
  no_folder->setup();
  no_folder->window_created(main);
  no_folder->exit({&main});
  EXPECT_EQ(call(*no_folder, "save_window_state", {{"flags", 63}}, {&main}).value,
            "the application data folder cannot be determined");
}

TEST_F(WindowStatePluginTest, PageCommands) {
  auto plugin = started();
  FakeWindow main("main");
  plugin->window_created(main);

  // Saves only the aspects asked for.
  main.x = 222;
  main.width = 640;
  // window_created recorded main at 960x600 at 100,80. Saving only the position takes x 222 and
  // keeps that size, even though main is now 640 wide.
  Outcome saved = call(*plugin, "save_window_state", {{"flags", kStatePosition}}, {&main});
  EXPECT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(*WindowStateTable::load(file().string()).find("main"),
            (WindowState{960, 600, 222, 80, false, true, true, false}));

  main.log.clear();
  Outcome restored = call(*plugin, "restore_state",
                          {{"label", "main"}, {"flags", kStateSize | kStatePosition}}, {&main});
  EXPECT_TRUE(restored.ok) << restored.value;
  // The restore uses the saved 960x600, not the window's current 640 width, and only size and
  // position are sent, as the flags ask.
  EXPECT_EQ(main.log, (std::vector<std::string>{"size 960x600", "move 222,80"}));

  struct Bad {
    const char* command;
    Json args;
    const char* message;
  };
  // Argument errors name the field and the command. flags must be a whole number from 0 to 63, so
  // a string, -1, 64 and 1.5 are all refused. An unknown window label and an unknown or empty
  // command name have their own texts.
  const Bad bad[] = {
      {"save_window_state", Json::object(),
       "invalid args `flags` for command `save_window_state`: missing field `flags`"},
      {"save_window_state",
       {{"flags", "63"}},
       "invalid args `flags` for command `save_window_state`: expected an integer from 0 to 63, "
       "got \"63\""},
      {"save_window_state",
       {{"flags", -1}},
       "invalid args `flags` for command `save_window_state`: expected an integer from 0 to 63, "
       "got -1"},
      {"save_window_state",
       {{"flags", 64}},
       "invalid args `flags` for command `save_window_state`: expected an integer from 0 to 63, "
       "got 64"},
      {"restore_state",
       {{"flags", 63}},
       "invalid args `label` for command `restore_state`: missing field `label`"},
      {"restore_state",
       {{"label", 1}, {"flags", 63}},
       "invalid args `label` for command `restore_state`: expected a string, got 1"},
      {"restore_state",
       {{"label", "main"}, {"flags", 1.5}},
       "invalid args `flags` for command `restore_state`: expected an integer from 0 to 63, "
       "got 1.5"},
      {"restore_state", {{"label", "nope"}, {"flags", 63}}, "window \"nope\" not found"},
      {"restore_window_state",
       {{"flags", 63}},
       "plugin window-state has no command `restore_window_state`"},
      {"", Json::object(), "plugin window-state has no command ``"},
  };
  main.log.clear();
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.command);
    Outcome out = call(*plugin, b.command, b.args, {&main});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, b.message);
  }
  // None of the refused commands sent any change to the window.
  EXPECT_TRUE(main.log.empty());
}

// Without a folder argument, the plugin writes under XDG_CONFIG_HOME, in an application folder
// inside it. The variable points at a temporary folder for this test, and its earlier value is put
// back afterwards so later tests see the same environment.
TEST(WindowStatePluginFolder, KeepsItsFileInTheApplicationDataFolder) {
  std::string pattern = (fs::temp_directory_path() / "talvora-winstate-XXXXXX");
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> saved_env = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);

  auto plugin = make_window_state_plugin();
  plugin->setup();
  FakeWindow main("main");
  plugin->window_created(main);
  plugin->exit({&main});
  EXPECT_TRUE(fs::is_regular_file(fs::path(pattern) / "com.brasko.talvora" / ".window-state"));

  if (saved_env)
    setenv("XDG_CONFIG_HOME", saved_env->c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace talvora::shell
