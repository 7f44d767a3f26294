#pragma once
// The waiting primitives the engine needs beyond a mutex.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

// Carries a single result from another thread to the one that waits for it. set()
// notifies while holding the lock, so the waiter cannot return, and destroy this object,
// before set() has let go of it.
template <class T>
class Handoff {
 public:
  void set(T value) {
    std::lock_guard g(m_);
    value_ = std::move(value);
    cv_.notify_one();
  }
  T wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
};
