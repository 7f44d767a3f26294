#pragma once
// The waiting primitives the engine needs beyond a mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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

// A counting semaphore whose capacity is chosen at run time (the download limit).
class Slots {
 public:
  explicit Slots(std::int64_t capacity) : capacity_(capacity) {}
  // Waits for a slot and takes it, or returns false without one once `give_up` holds (it
  // is asked on every wake-up; see wake_waiters()). `first`: the caller holds no slot yet.
  // While such a caller waits, holders that could pass a slot on to more work of their
  // own give it back instead (see starving()).
  bool acquire(bool first = false, const std::function<bool()>& give_up = nullptr) {
    std::unique_lock g(m_);
    const auto done_waiting = [&] { return used_ < capacity_ || (give_up && give_up()); };
    if (!done_waiting()) {
      if (first) starving_.fetch_add(1, std::memory_order_relaxed);
      cv_.wait(g, done_waiting);
      if (first) starving_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (used_ >= capacity_) return false;
    ++used_;
    return true;
  }
  // Makes every waiter ask its `give_up` again.
  void wake_waiters() {
    std::lock_guard g(m_);
    cv_.notify_all();
  }
  void release() {
    std::lock_guard g(m_);
    --used_;
    cv_.notify_one();
  }
  std::int64_t capacity() const { return capacity_; }
  // How many callers wait for their first slot.
  int starving() const { return starving_.load(std::memory_order_relaxed); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const std::int64_t capacity_;
  std::int64_t used_ = 0;
  std::atomic<int> starving_{0};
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
