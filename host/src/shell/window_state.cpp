/*
 * Persists window placement by label through WindowStatePlugin and WindowStateTable. The plugin
 * resolves its folder and loads the table in setup. It applies a record to each new window or else
 * records it, and records tracked windows again on placement changes, on close and at exit, when
 * it saves. Its two page commands record and save the table, or apply a record. The table turns
 * live windows into WindowState records and back, and stores them as a JSON object keyed by label.
 */
#include "shell/window_state.h"

#include <limits>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json_reader.h"
#include "shell/args.h"

namespace talvora::shell {
namespace {

// An empty monitor list gives false, so apply then leaves the position alone.
bool on_some_monitor(const std::vector<Rect>& monitors, int32_t x, int32_t y) {
  for (const Rect& m : monitors)
    if (m.contains(x, y)) return true;
  return false;
}

// All eight members must be present with the right JSON type; any missing, mistyped or
// out-of-range member rejects the whole record.
std::optional<WindowState> decode_record(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto member = [&](const char* name) -> const Json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  WindowState s;
  for (auto [name, side] : {std::pair{"width", &s.width}, std::pair{"height", &s.height}}) {
    const Json* v = member(name);
    if (v == nullptr || !v->is_number() || v->get<double>() < 0) return std::nullopt;
    *side = v->get<double>();
  }
  for (auto [name, coord] : {std::pair{"x", &s.x}, std::pair{"y", &s.y}}) {
    const Json* v = member(name);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    // Positive integers above INT32_MAX are rejected here, before get<int64_t> could wrap a value
    // above INT64_MAX. Example: 3000000000 stops here, while -5 passes on to the range check
    // below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT32_MAX}) return std::nullopt;
    int64_t n = v->get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
      return std::nullopt;
    *coord = static_cast<int32_t>(n);
  }
  for (auto [name, flag] :
       {std::pair{"maximized", &s.maximized}, std::pair{"visible", &s.visible},
        std::pair{"decorated", &s.decorated}, std::pair{"fullscreen", &s.fullscreen}}) {
    const Json* v = member(name);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    *flag = v->get<bool>();
  }
  return s;
}

class WindowStatePlugin final : public Plugin {
 public:
  // With from_platform the folder is looked up only in setup, so the folder given here is then
  // replaced.
  WindowStatePlugin(std::optional<std::string> folder, bool from_platform)
      : folder_(std::move(folder)), from_platform_(from_platform) {}

  std::string name() const override { return kWindowStatePluginName; }

  void setup() override {
    if (from_platform_) folder_ = platform::app_data_folder();
    // Without a folder the table stays empty and nothing is ever read or written.
    if (folder_) table_ = WindowStateTable::load(path());
  }

  void window_created(WindowPlacement& window) override {
    tracked_.insert(window.label());
    // A window with a usable record gets it applied and is not recorded. Any other window has its
    // current state taken as its first record.
    if (!table_.apply(window)) table_.record(window);
  }

  // The size and position a maximised window returns to are the ones it had just before; the
  // recording rules keep them out while it is maximised.
  void placement_changed(WindowPlacement& window) override {
    // Only size and position are refreshed here; the other aspects are taken at close, at exit and
    // by save_window_state.
    if (tracked_.count(window.label()) != 0) table_.record(window, kStateSize | kStatePosition);
  }

  void close_requested(WindowPlacement& window) override {
    if (tracked_.count(window.label()) != 0) table_.record(window);
  }

  // Records every tracked window still alive, then saves once when a folder is known.
  void exit(const std::vector<WindowPlacement*>& alive) override {
    for (WindowPlacement* window : alive)
      if (tracked_.count(window->label()) != 0) table_.record(*window);
    // The process ends with 0 whatever happens here.
    if (folder_) (void)table_.save(path());
  }

  void command(const std::string& name, const Json& args, Reply reply,
               const std::function<WindowPlacement*(const std::string&)>& find_window) override {
    const ArgReader reader(name, args);
    if (name == "save_window_state") {
      auto flags = read_flags(reader);
      if (!flags) return reply.reject(flags.error());
      // Records the tracked windows still found before the folder check, so the table in memory is
      // updated even when the call is rejected for lack of a folder.
      for (const std::string& label : tracked_)
        if (WindowPlacement* window = find_window(label)) table_.record(*window, *flags);
      if (!folder_) return reply.reject("the application data folder cannot be determined");
      if (auto saved = table_.save(path()); !saved)
        return reply.reject("failed to save the window state: " + saved.error());
      reply.resolve(Json());
    } else if (name == "restore_state") {
      const Json* label = reader.find("label");
      if (label == nullptr) return reply.reject(reader.missing_field("label").message);
      if (!label->is_string())
        return reply.reject(reader.unexpected("label", *label, "a string").message);
      auto flags = read_flags(reader);
      if (!flags) return reply.reject(flags.error());
      WindowPlacement* window = find_window(label->get<std::string>());
      if (window == nullptr) return reply.reject("window " + label->dump() + " not found");
      // The result of apply is ignored: a window with no record still resolves the call, and
      // nothing is changed on it.
      table_.apply(*window, *flags);
      reply.resolve(Json());
    } else {
      reply.reject("plugin window-state has no command `" + name + "`");
    }
  }

 private:
  // Requires folder_ to hold a value; every caller checks it first.
  std::string path() const { return platform::join_path(*folder_, kWindowStateFileName); }

  static Result<uint32_t> read_flags(const ArgReader& reader) {
    const Json* flags = reader.find("flags");
    if (flags == nullptr) return reader.missing_field("flags");
    // Accepts 0 to kStateAll (63); for example 64 and -1 are both rejected with the same text.
    if (!flags->is_number_integer() || flags->get<int64_t>() < 0 ||
        flags->get<int64_t>() > kStateAll)
      return reader.unexpected("flags", *flags, "an integer from 0 to 63", 64);
    return static_cast<uint32_t>(flags->get<uint64_t>());
  }

  std::optional<std::string> folder_;
  bool from_platform_;
  WindowStateTable table_;
  // Labels seen through window_created; only these windows are ever recorded, and a label seen
  // twice is kept once.
  std::set<std::string> tracked_;
};

}  // namespace

// The subscript creates a default record for a new label, so aspects outside `flags` keep their
// default values. maximized is read once, so the flag stored and the branch taken agree.
void WindowStateTable::record(const WindowPlacement& window, uint32_t flags) {
  WindowState& s = records_[window.label()];
  const bool maximized = window.maximized();
  if (flags & kStateMaximized) s.maximized = maximized;
  if (flags & kStateVisible) s.visible = window.visible();
  if (flags & kStateDecorations) s.decorated = window.decorated();
  if (flags & kStateFullscreen) s.fullscreen = window.fullscreen();
  // While maximised, the current size and position are never taken; only the normal placement can
  // fill them, and the early return skips the live values.
  if (maximized) {
    // A resize or move followed quickly by a maximise is never seen still while normal; what the
    // window system reported last before the maximise is what the window returns to.
    if (auto normal = window.normal_placement()) {
      if ((flags & kStateSize) && normal->width > 0 && normal->height > 0) {
        s.width = normal->width;
        s.height = normal->height;
      }
      if (auto monitor = window.current_monitor();
          (flags & kStatePosition) && monitor && monitor->contains(normal->x, normal->y)) {
        s.x = normal->x;
        s.y = normal->y;
      }
    }
    return;
  }
  if (flags & kStateSize) {
    auto [w, h] = window.inner_size();
    if (w > 0 && h > 0) {
      s.width = w;
      s.height = h;
    }
  }
  if (flags & kStatePosition) {
    auto [x, y] = window.outer_position();
    if (auto monitor = window.current_monitor(); monitor && monitor->contains(x, y)) {
      s.x = x;
      s.y = y;
    }
  }
}

// Size and position are set before the window is maximised or made full screen. Maximised is only
// ever switched on, while full screen is set both ways, and a window recorded hidden is never
// hidden here.
bool WindowStateTable::apply(WindowPlacement& window, uint32_t flags) const {
  const WindowState* s = find(window.label());
  if (s == nullptr || s->nothing_saved()) return false;
  if (flags & kStateDecorations) window.set_decorated(s->decorated);
  if ((flags & kStateSize) && s->width > 0 && s->height > 0)
    window.set_inner_size(s->width, s->height);
  if ((flags & kStatePosition) && on_some_monitor(window.monitors(), s->x, s->y))
    window.set_outer_position(s->x, s->y);
  if ((flags & kStateMaximized) && s->maximized) window.set_maximized(true);
  if (flags & kStateFullscreen) window.set_fullscreen(s->fullscreen);
  if ((flags & kStateVisible) && s->visible) window.show_and_focus();
  return true;
}

const WindowState* WindowStateTable::find(const std::string& label) const {
  auto it = records_.find(label);
  return it == records_.end() ? nullptr : &it->second;
}

// A dump of -1 writes the table on one line. The replace handler puts a replacement character in
// place of invalid UTF-8 in a label, so the dump does not throw.
std::string WindowStateTable::encode() const {
  Json out = Json::object();
  for (const auto& [label, s] : records_) {
    out[label] = Json{{"width", s.width},
                      {"height", s.height},
                      {"x", s.x},
                      {"y", s.y},
                      {"maximized", s.maximized},
                      {"visible", s.visible},
                      {"decorated", s.decorated},
                      {"fullscreen", s.fullscreen}};
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One damaged record fails the whole table, rather than dropping that record.
Result<WindowStateTable> WindowStateTable::decode(std::string_view text) {
  auto read = platform::read_json(text);
  if (!read) return make_error("the window state is not JSON: " + read.error());
  const Json value = std::move(read).value();
  if (!value.is_object()) return make_error("the window state is not a JSON object");
  WindowStateTable table;
  for (const auto& [label, record] : value.items()) {
    auto state = decode_record(record);
    if (!state) return make_error("the window state of " + Json(label).dump() + " is damaged");
    table.records_[label] = *state;
  }
  return table;
}

// The file text goes through two layers: a failed read and an absent file both give an empty
// table. So does text that does not decode, and the next save then overwrites that file.
WindowStateTable WindowStateTable::load(const std::string& path) {
  auto text = platform::read_file_if_present(path);
  if (!text || !*text) return {};
  auto table = decode(**text);
  return table ? std::move(table).value() : WindowStateTable{};
}

Result<void> WindowStateTable::save(const std::string& path) const {
  const std::string folder = platform::folder_of(path);
  if (auto made = platform::make_private_folders(folder); !made) {
    return make_error("cannot create " + folder + ": " + made.error());
  }
  // The text is encoded afresh on each save, from the records as they are at that moment.
  if (auto written = platform::replace_file(path, encode()); !written) {
    return make_error("cannot replace " + path + ": " + written.error());
  }
  return {};
}

// This is the form whose folder comes from the platform at setup.
std::unique_ptr<Plugin> make_window_state_plugin() {
  return std::make_unique<WindowStatePlugin>(std::nullopt, true);
}

// Here the given folder is used as it is, and nullopt disables persistence.
std::unique_ptr<Plugin> make_window_state_plugin(std::optional<std::string> folder) {
  return std::make_unique<WindowStatePlugin>(std::move(folder), false);
}

}  // namespace talvora::shell
