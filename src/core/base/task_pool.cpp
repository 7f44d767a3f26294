#include "base/task_pool.h"

#include <algorithm>
#include <atomic>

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
  {
    std::lock_guard g(m_);
    queue_.push_back(std::move(task));
  }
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

void TaskPool::for_each_index(std::size_t n, unsigned helpers, const std::function<bool(std::size_t)>& fn) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const auto work = [&] {
    for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;)
      if (!fn(i)) stop.store(true, std::memory_order_relaxed);
  };
  // A worker for an item or two costs more than it saves.
  const std::size_t wanted = std::min<std::size_t>({helpers, threads_.size(), std::max<std::size_t>(1, n / 2)});
  if (wanted == 0) return work();
  std::mutex m;
  std::condition_variable cv;
  std::size_t left = wanted;
  for (std::size_t h = 0; h < wanted; ++h) {
    submit([&] {
      work();
      std::lock_guard g(m);
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock g(m);
  cv.wait(g, [&] { return left == 0; });
}
