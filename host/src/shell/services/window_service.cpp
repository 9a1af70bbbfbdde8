/*
 * Registers the window and application services on the page channel. Queries and operations sit in
 * two tables of name and lambda; a loop registers each as "window.NAME" behind a handler that
 * finds the target window through window_of (the call's `label`, or else the caller's own window)
 * and then runs the lambda. "window.create" validates its arguments in read_options, refuses a
 * label already in the directory, then asks the directory to create it. Handlers capture the
 * channel and the directory by reference, so both must outlive every registered service.
 */
#include "shell/services/window_service.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/args.h"
#include "shell/channel.h"
#include "shell/serve.h"
#include "shell/services/call_rules.h"
#include "shell/services/quoted.h"
#include "shell/services/window_control.h"

namespace talvora::shell::services {
namespace {

Json size_json(Size s) {
  return Json{{"width", s.width}, {"height", s.height}};
}
Json position_json(Position p) {
  return Json{{"x", p.x}, {"y", p.y}};
}
// A monitor without a name gives a JSON null for "name", never an empty string.
Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name ? Json(*m.name) : Json()},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

using Query = std::function<Json(const WindowControl&)>;
using Operation = std::function<void(WindowControl&)>;

// Each entry becomes the service "window." plus its name through the loop in add_window_services,
// so a new query needs only a line here; every lambda only reads the window and turns the answer
// into JSON.
const std::pair<const char*, Query> kQueries[] = {
    {"title", [](const WindowControl& w) { return Json(w.title()); }},
    {"innerSize", [](const WindowControl& w) { return size_json(w.inner_size_physical()); }},
    {"outerSize", [](const WindowControl& w) { return size_json(w.outer_size_physical()); }},
    {"innerPosition",
     [](const WindowControl& w) { return position_json(w.inner_position_physical()); }},
    {"outerPosition",
     [](const WindowControl& w) { return position_json(w.outer_position_physical()); }},
    {"scaleFactor", [](const WindowControl& w) { return Json(w.scale_factor()); }},
    {"isMaximized", [](const WindowControl& w) { return Json(w.maximized()); }},
    {"isMinimized", [](const WindowControl& w) { return Json(w.minimized()); }},
    {"isFullscreen", [](const WindowControl& w) { return Json(w.fullscreen()); }},
    {"isFocused", [](const WindowControl& w) { return Json(w.focused()); }},
    {"isVisible", [](const WindowControl& w) { return Json(w.visible()); }},
    {"isDecorated", [](const WindowControl& w) { return Json(w.decorated()); }},
    {"isResizable", [](const WindowControl& w) { return Json(w.resizable()); }},
    {"theme", [](const WindowControl& w) { return Json(w.theme()); }},
    {"currentMonitor",
     [](const WindowControl& w) {
       // A window that is on no monitor answers null rather than an error.
       auto m = w.monitor_now();
       return m ? monitor_json(*m) : Json();
     }},
    {"availableMonitors",
     [](const WindowControl& w) {
       Json list = Json::array();
       for (const Monitor& m : w.all_monitors()) list.push_back(monitor_json(m));
       return list;
     }},
};

// Each entry is registered as "window." plus its name; the caller gets a null answer before the
// operation runs.
const std::pair<const char*, Operation> kOperations[] = {
    {"center", [](WindowControl& w) { w.center(); }},
    {"show", [](WindowControl& w) { w.show_window(); }},
    {"close", [](WindowControl& w) { w.close_window(); }},
    {"setFocus", [](WindowControl& w) { w.focus(); }},
    // The drag region's double click: the shell's own toggle, which the page script asks for.
    {"internalToggleMaximize", [](WindowControl& w) { w.toggle_maximized(); }},
};

// The label a call names, or the calling window's.
Result<std::string> label_of(PageChannel& channel, const ServiceCall& call,
                             const std::string& command) {
  // optional_text fails only when `label` is present but not text; an empty optional means it was
  // left out.
  const ArgReader reader(command, call.args);
  auto label = reader.optional_text("label");
  if (!label) return label.error_passed();
  // A given label is used as it is, even an empty one, and is only checked later by the directory
  // lookup.
  if (*label) return std::move(**label);
  // Without a label the target is the window whose document sent the call; that window may already
  // be closing, hence the error.
  auto emitter = channel.emitter(call.window);
  if (!emitter) return make_error("the window is gone");
  return emitter->label();
}

Result<WindowControl*> window_of(PageChannel& channel, WindowDirectory& windows,
                                 const ServiceCall& call, const std::string& command) {
  auto label = label_of(channel, call, command);
  if (!label) return label.error_passed();
  // The directory answers nullptr for an unknown label, which becomes a "not found" rejection
  // naming the quoted label.
  WindowControl* w = windows.find(*label);
  if (w == nullptr) return make_error("window " + services::quoted(*label) + " not found");
  return w;
}

// A page of the local origin: a path below it, or its whole address.
Result<std::string> local_path(const std::string& url) {
  std::string_view rest = url;
  const std::string_view origin = kLocalOrigin;
  if (protocol::under_local_origin(rest)) {
    rest.remove_prefix(origin.size());
  } else if (rest.find(':') < rest.find_first_of("/?#")) {
    return make_error("window url " + services::quoted(url) + " is not a page of " + kLocalOrigin);
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

Result<WindowOptions> read_options(const ServiceCall& call) {
  const std::string command = "window.create";
  const ArgReader reader(command, call.args);
  // Fields not given keep WindowConfig's defaults; a missing or null `options` creates a window
  // with only a label and an empty url.
  WindowOptions o;
  auto label = reader.text("label");
  if (!label) return label.error_passed();
  if (label->empty()) return reader.fail("label", "a window label must not be empty");
  o.window.label = std::move(*label);
  const Json* given = reader.find("options");
  if (given == nullptr || given->is_null()) return o;
  if (!given->is_object()) return reader.invalid_type("options", *given, "a map");
  const ArgReader options(command, *given);
  // Writes `into` only when the option is given, so defaults survive; a present value that is not
  // text is an error.
  auto text = [&](const char* name, std::string& into) -> Result<void> {
    auto v = options.optional_text(name);
    if (!v) return v.error_passed();
    if (*v) into = std::move(**v);
    return {};
  };
  // Takes values from `low` to 1e6; NaN fails because both comparisons are false. The value is
  // cast to the field's type, so x = 12.9 becomes 12 in an int32_t, while width keeps 800.7 as a
  // double.
  auto number = [&](const char* name, auto& into, double low) -> Result<void> {
    const Json* v = options.find(name);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_number()) return options.invalid_type(name, *v, "a number");
    const double d = v->get<double>();
    if (!(d >= low && d <= 1e6)) return options.invalid_value(name, *v, "a number in range");
    into = static_cast<std::decay_t<decltype(into)>>(d);
    return {};
  };
  auto flag = [&](const char* name, bool& into) -> Result<void> {
    auto v = options.optional_flag(name);
    if (!v) return v.error_passed();
    if (*v) into = **v;
    return {};
  };
  std::string url;
  int32_t x = 0, y = 0;
  // x and y start at 0 and number() leaves them untouched when absent, so presence is recorded
  // separately to tell "not given" from an explicit 0.
  const bool has_x = options.find("x") != nullptr && !options.find("x")->is_null();
  const bool has_y = options.find("y") != nullptr && !options.find("y")->is_null();
  // Every element of the braced list is evaluated, left to right, before the loop runs, so all
  // given options are read; the loop then returns the first error in list order.
  for (auto step :
       {text("url", url), text("title", o.window.title), number("width", o.window.width, 1),
        number("height", o.window.height, 1), number("x", x, -1e6), number("y", y, -1e6),
        flag("center", o.center), flag("resizable", o.window.resizable),
        flag("decorations", o.window.decorations), flag("visible", o.window.visible),
        flag("focus", o.window.focused)}) {
    if (!step) return step.error_passed();
  }
  if (has_x) o.x = x;
  if (has_y) o.y = y;
  // A url left out stays empty and becomes the empty path.
  auto path = local_path(url);
  if (!path) return path.error_passed();
  o.window.url = std::move(*path);
  return o;
}

}  // namespace

void add_window_services(PageChannel& channel, WindowDirectory& windows) {
  // Answers the label of the calling window, which needs no `label` argument.
  channel.add_service("window.getCurrent", [&channel](ServiceCall& call) {
    auto emitter = channel.emitter(call.window);
    if (!emitter) return call.reply.reject("the window is gone");
    call.reply.resolve(Json{{"label", emitter->label()}});
  });
  // Lists every live window in creation order, each as {"label": …}.
  channel.add_service("window.getAll", [&windows](ServiceCall& call) {
    Json list = Json::array();
    for (WindowControl* w : windows.all()) list.push_back(Json{{"label", w->label()}});
    call.reply.resolve(std::move(list));
  });
  channel.add_service("window.create", [&windows](ServiceCall& call) {
    auto options = read_options(call);
    if (!options) return call.reply.reject(options.error());
    // A duplicate label is rejected here, before the directory is asked to create anything.
    if (windows.find(options->window.label) != nullptr)
      return call.reply.reject("a window with the label " +
                               services::quoted(options->window.label) + " already exists");
    auto created = windows.create(*options);
    if (!created) return call.reply.reject(created.error());
    call.reply.resolve(Json{{"label", options->window.label}});
  });
  for (const auto& [name, query] : kQueries) {
    const std::string command = std::string("window.") + name;
    // `command` is captured by value so that argument errors name the full service, such as
    // "window.title".
    channel.add_service(command, [&channel, &windows, command, query](ServiceCall& call) {
      auto w = window_of(channel, windows, call, command);
      if (!w) return call.reply.reject(w.error());
      call.reply.resolve(query(**w));
    });
  }
  for (const auto& [name, operation] : kOperations) {
    const std::string command = std::string("window.") + name;
    channel.add_service(command, [&channel, &windows, command, operation](ServiceCall& call) {
      auto w = window_of(channel, windows, call, command);
      if (!w) return call.reply.reject(w.error());
      // Answered first: closing the caller's own window takes its document with it.
      call.reply.resolve(Json());
      operation(**w);
    });
  }
}

// Each refusal text is worked out once at registration; every call to that service then rejects
// with the same text.
void add_refused_services(PageChannel& channel) {
  auto refuse = [&channel](std::string name) {
    std::string text = *refusal(name);
    channel.add_service(std::move(name),
                        [text = std::move(text)](ServiceCall& call) { call.reply.reject(text); });
  };
  for (std::string_view op : kRefusedWindowOperations) refuse("window." + std::string(op));
  for (std::string_view op : kRefusedAppOperations) refuse("app." + std::string(op));
}

}  // namespace talvora::shell::services
