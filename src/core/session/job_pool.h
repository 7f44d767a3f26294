#pragma once
// The workers that run the session's jobs. Checks of hundreds of add-ons must not mean
// hundreds of threads reading the disk at once: jobs queue for a few workers. A queued job
// already counts as running.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class JobPool {
 public:
  explicit JobPool(int workers) {
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }
  ~JobPool() { stop(); }

  void submit(std::function<void()> job) {
    {
      std::lock_guard g(m_);
      if (stopping_) return;
      queue_.push_back(std::move(job));
      ++pending_;
    }
    work_cv_.notify_one();
  }

  void wait_idle() {
    std::unique_lock g(m_);
    idle_cv_.wait(g, [this] { return pending_ == 0; });
  }

  // Drops the jobs still queued and waits for the running ones.
  void stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard g(m_);
      if (stopping_) return;
      stopping_ = true;
      dropped.swap(queue_);
      pending_ -= static_cast<int>(dropped.size());
      if (pending_ == 0) idle_cv_.notify_all();
    }
    work_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(m_);
        work_cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
      std::lock_guard g(m_);
      if (--pending_ == 0) idle_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  int pending_ = 0;  // queued and running jobs
  bool stopping_ = false;
};

