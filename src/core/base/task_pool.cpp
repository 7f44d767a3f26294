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

// Indices a worker runs before it goes back in line.
constexpr std::size_t indices_per_turn = 64;

struct TaskPool::IndexRun {
  const std::function<bool(std::size_t)>& fn;
  std::size_t n;
  std::function<void()> done;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> left{0};
};

void TaskPool::for_each_index_async(std::size_t n, unsigned helpers, const std::function<bool(std::size_t)>& fn,
                                    std::function<void()> done) {
  // A worker for an item or two costs more than it saves.
  const std::size_t wanted = std::min<std::size_t>({helpers, threads_.size(), std::max<std::size_t>(1, n / 2)});
  if (n == 0 || wanted == 0) {
    for (std::size_t i = 0; i < n && fn(i); ++i) {
    }
    return done();
  }
  auto run = std::make_shared<IndexRun>(fn, n, std::move(done));
  run->left.store(wanted);
  for (std::size_t h = 0; h < wanted; ++h) submit([this, run] { run_indices(run); });
}

void TaskPool::run_indices(std::shared_ptr<IndexRun> run) {
  IndexRun& r = *run;
  for (std::size_t turn = 0; turn < indices_per_turn; ++turn) {
    std::size_t i;
    if (r.stop.load(std::memory_order_relaxed) || (i = r.next.fetch_add(1)) >= r.n) {
      if (r.left.fetch_sub(1) == 1) r.done();
      return;
    }
    if (!r.fn(i)) r.stop.store(true, std::memory_order_relaxed);
  }
  submit([this, run = std::move(run)] { run_indices(run); });
}
