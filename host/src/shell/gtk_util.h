// Small tools for the GTK files of the shell: owning GObjects, undoing signal connections, and the
// barrier that keeps exceptions from unwinding into GLib.
#pragma once

#include <glib-object.h>

#include <utility>

#include "platform/process_exit.h"

namespace talvora::shell::gtk {

// Runs `f` for a callback from GLib: whatever it throws ends the process (exit code 101) instead
// of unwinding through C frames.
template <class F>
auto guarded(F&& f) noexcept -> decltype(f()) {
  return platform::without_unwinding("the main thread", std::forward<F>(f));
}

// One reference to a GObject of type T.
template <class T>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference that the caller holds (a new object, or one it refed).
  static Owned adopt(T* object) {
    Owned o;
    o.p_ = object;
    return o;
  }
  // Takes a reference of its own.
  static Owned ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return adopt(object);
  }
  Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  void reset() {
    if (p_ != nullptr) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  // Gives up the reference without dropping it.
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A signal connection that is undone with its owner, while the instance still exists.
class SignalGuard {
 public:
  SignalGuard() = default;
  SignalGuard(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  SignalGuard(SignalGuard&& o) noexcept
      : instance_(std::exchange(o.instance_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  SignalGuard& operator=(SignalGuard&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = std::exchange(o.instance_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() { disconnect(); }

  void disconnect() {
    if (id_ != 0 && instance_ != nullptr && g_signal_handler_is_connected(instance_, id_))
      g_signal_handler_disconnect(instance_, id_);
    id_ = 0;
    instance_ = nullptr;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

template <class Callback>
SignalGuard connect(gpointer instance, const char* signal, Callback callback, gpointer data) {
  return SignalGuard(instance, g_signal_connect(instance, signal, G_CALLBACK(callback), data));
}

}  // namespace talvora::shell::gtk
