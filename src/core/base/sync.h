#pragma once
// The waiting primitives the engine needs beyond a mutex.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

// Counts running work down to zero; wait() blocks until it gets there.
class WaitGroup {
 public:
  explicit WaitGroup(std::int64_t n = 0) : count_(n) {}
  void add(std::int64_t n) {
    std::lock_guard g(m_);
    count_ += n;
  }
  void done() {
    std::lock_guard g(m_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [this] { return count_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::int64_t count_;
};

// Signals a WaitGroup when it goes out of scope, so a task counts itself out on every way
// out, early returns included.
class DoneOnExit {
 public:
  explicit DoneOnExit(WaitGroup& wg) : wg_(wg) {}
  ~DoneOnExit() { wg_.done(); }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;

 private:
  WaitGroup& wg_;
};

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
