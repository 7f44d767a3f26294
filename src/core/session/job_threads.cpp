/*
 * Runs each job on a thread of its own and keeps the thread in a list until it has ended. A
 * finishing job only marks its entry; a later start, wait_idle or stop joins it through reap.
 */
#include "session/job_threads.h"

#include <system_error>
#include <vector>

Error JobThreads::start(std::function<void()> job) {
  std::unique_lock g(m_);
  reap(g);
  // Tested after reap, which lets go of the lock for a while: a stop may come in between.
  if (stopping_) return Error("the session is ending");
  auto it = jobs_.emplace(jobs_.end());
  try {
    it->thread = std::thread([this, it, job = std::move(job)] {
      job();
      std::lock_guard done(m_);
      it->done = true;
      if (--running_ == 0) idle_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    jobs_.erase(it);
    return Error(std::string("cannot start a job: ") + e.what());
  }
  // The lock is still held, so even a job that ends at once cannot count itself out before this.
  ++running_;
  return {};
}

void JobThreads::reap(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done) {
      ended.push_back(std::move(it->thread));
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // An ended thread has only its last instructions left: joining it is quick, but not
  // under the lock that it took last.
  lock.unlock();
  for (std::thread& t : ended) t.join();
  lock.lock();
}

void JobThreads::wait_idle() {
  std::unique_lock g(m_);
  idle_cv_.wait(g, [this] { return running_ == 0; });
  reap(g);
}

void JobThreads::stop() {
  std::unique_lock g(m_);
  stopping_ = true;
  idle_cv_.wait(g, [this] { return running_ == 0; });
  reap(g);
}
