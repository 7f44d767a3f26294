#pragma once
// A fixed set of worker threads that run queued tasks, and the spreading of one caller's
// independent items over them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/executor.h"

class TaskPool : public Executor {
 public:
  explicit TaskPool(unsigned workers);
  // Runs no further task and joins the workers; tasks still queued are dropped.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::function<void()> task);
  void post(std::function<void()> fn) override { submit(std::move(fn)); }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // Calls fn(i) for every i below n on up to `helpers` of the pool's workers, each taking
  // the next index in turn, and returns at once. Once a call returns false no further
  // index is started. `done` is called, on the worker that ends last, once every started
  // call has returned; every index below the highest one started has then been run. `fn`
  // must live until then. Only the pool's workers work, so the pool bounds the work of
  // every caller together. A worker goes back in line after every few indices: a task
  // queued meanwhile (a small read another job waits for, another call's indices) is not
  // held up until the whole run ends.
  void for_each_index_async(std::size_t n, unsigned helpers, const std::function<bool(std::size_t)>& fn,
                            std::function<void()> done);

 private:
  struct IndexRun;
  void work();
  void run_indices(std::shared_ptr<IndexRun> run);

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
