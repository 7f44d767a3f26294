#include "base/task_pool.h"

#include <algorithm>
#include <atomic>
#include <memory>


TaskPool::TaskPool(unsigned workers) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard g(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::submit(std::function<void()> task) {
  // Notified under the lock: the task may end the pool's owner, which then destroys the
  // pool, while this thread would still be inside the notify.
  std::lock_guard g(m_);
  queue_.push_back(std::move(task));
  cv_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock g(m_);
      cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void TaskPool::for_each_index_async(std::size_t n, unsigned helpers, const std::function<bool(std::size_t)>& fn,
                                    std::function<void()> done) {
  // A worker for an item or two costs more than it saves.
  const std::size_t wanted = std::min<std::size_t>({helpers, threads_.size(), std::max<std::size_t>(1, n / 2)});
  if (n == 0 || wanted == 0) {
    for (std::size_t i = 0; i < n && fn(i); ++i) {
    }
    return done();
  }
  struct Shared {
    const std::function<bool(std::size_t)>& fn;
    std::size_t n;
    std::function<void()> done;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> left;
  };
  auto shared = std::make_shared<Shared>(fn, n, std::move(done));
  shared->left.store(wanted);
  for (std::size_t h = 0; h < wanted; ++h) {
    submit([shared] {
      Shared& s = *shared;
      for (std::size_t i; !s.stop.load(std::memory_order_relaxed) && (i = s.next.fetch_add(1)) < s.n;)
        if (!s.fn(i)) s.stop.store(true, std::memory_order_relaxed);
      if (s.left.fetch_sub(1) == 1) s.done();
    });
  }
}
