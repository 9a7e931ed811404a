// Small GLib helpers of the shell: one owner type for GObjects, signal
// connections that keep a C++ callable alive as long as the object, and the
// two ways work reaches the main loop from other threads.
#pragma once

#include <glib-object.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ormavel::ui::gtk {

// Owns one reference of a GObject (g_object_unref on destruction).
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  explicit GObjectPtr(T* owned) : object_(owned) {}
  static GObjectPtr ref(T* borrowed) { return GObjectPtr(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr); }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~GObjectPtr() { reset(); }
  void reset(T* owned = nullptr) {
    if (object_) g_object_unref(object_);
    object_ = owned;
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

template <class Signature>
struct SignalConnector;
template <class R, class... Args>
struct SignalConnector<R(Args...)> {
  template <class F>
  static gulong connect(gpointer instance, const char* signal, F&& f) {
    using Fn = std::function<R(Args...)>;
    auto* heap = new Fn(std::forward<F>(f));
    auto trampoline = +[](Args... args, gpointer data) -> R { return (*static_cast<Fn*>(data))(args...); };
    return g_signal_connect_data(instance, signal, G_CALLBACK(trampoline), heap,
                                 +[](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, GConnectFlags{});
  }
};

// Connects `f` to `signal` of `instance`; `f` lives until the object is
// finalised. `Signature` is the signal's C handler type without the user-data
// argument, e.g. gboolean(GtkWidget*, GdkEvent*).
template <class Signature, class F>
gulong connect_signal(gpointer instance, const char* signal, F&& f) {
  return SignalConnector<Signature>::connect(instance, signal, std::forward<F>(f));
}

// Queues `fn` to run on the main loop (at once when already on it).
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main loop and waits for its result, at most `limit`;
// none when the loop did not run it in time (it is then never run).
template <class T>
std::optional<T> call_on_main(std::function<T()> fn, std::chrono::milliseconds limit = std::chrono::seconds(5));

bool on_main_thread();

// Shared state of one pending `call_on_main`: the loop runs `fn` only if the
// caller still waits.
template <class T>
struct PendingCall {
  std::mutex lock;
  bool abandoned = false;
  std::function<T()> fn;
  std::promise<T> result;
};

template <class T>
std::optional<T> call_on_main(std::function<T()> fn, std::chrono::milliseconds limit) {
  if (on_main_thread()) return fn();
  auto pending = std::make_shared<PendingCall<T>>();
  pending->fn = std::move(fn);
  std::future<T> future = pending->result.get_future();
  run_on_main([pending] {
    std::lock_guard guard(pending->lock);
    if (pending->abandoned) return;
    pending->result.set_value(pending->fn());
  });
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  std::lock_guard guard(pending->lock);
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
  pending->abandoned = true;
  return std::nullopt;
}

}  // namespace ormavel::ui::gtk
