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

namespace {

// What the caller and its helpers share. A helper that starts after the caller is done
// finds it closed and leaves at once: the caller never waits for a helper still queued
// behind other work, and the state outlives the caller's stack for such latecomers.
struct SharedIndex {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  const std::function<bool(std::size_t)>* fn = nullptr;  // valid while not closed
  std::size_t n = 0;
  std::mutex m;
  std::condition_variable cv;
  int working = 0;  // helpers inside fn
  bool closed = false;

  void work() {
    for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < n;)
      if (!(*fn)(i)) stop.store(true, std::memory_order_relaxed);
  }
};

}  // namespace

void TaskPool::for_each_index(std::size_t n, unsigned helpers, const std::function<bool(std::size_t)>& fn) {
  auto shared = std::make_shared<SharedIndex>();
  shared->fn = &fn;
  shared->n = n;
  // A helper for an item or two costs more than it saves.
  const std::size_t wanted = std::min<std::size_t>({helpers, threads_.size(), n / 2});
  for (std::size_t h = 0; h < wanted; ++h) {
    submit([shared] {
      {
        std::lock_guard g(shared->m);
        if (shared->closed) return;
        ++shared->working;
      }
      shared->work();
      std::lock_guard g(shared->m);
      if (--shared->working == 0) shared->cv.notify_all();
    });
  }
  shared->work();
  std::unique_lock g(shared->m);
  shared->closed = true;
  shared->cv.wait(g, [&] { return shared->working == 0; });
}
