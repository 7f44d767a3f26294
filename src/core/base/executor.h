#pragma once
// Where a piece of work runs: a pool of threads, or a caller's own thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs `fn` soon, on one of the executor's threads; never on the caller's stack.
  virtual void post(std::function<void()> fn) = 0;
};

// Runs what is posted to it on the thread that calls run(), until stop(): for a caller
// that blocks on asynchronous work and may as well do its steps itself.
class RunLoop : public Executor {
 public:
  // Both notify under the lock: what they wake may end the loop's owner at once.
  void post(std::function<void()> fn) override {
    std::lock_guard g(m_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  // Any thread; run() returns once what is queued before it has run.
  void stop() {
    std::lock_guard g(m_);
    stopped_ = true;
    cv_.notify_one();
  }
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock g(m_);
        cv_.wait(g, [this] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
};
