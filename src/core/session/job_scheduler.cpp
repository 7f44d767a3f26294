#include "session/job_scheduler.h"

#include <utility>

Error JobScheduler::start(Task<void> job, std::function<void()> done) {
  {
    std::lock_guard g(m_);
    if (stopping_) return Error("the session is ending");
    ++running_;
  }
  start_on(steps_, std::move(job), [this, done = std::move(done)] {
    done();
    std::lock_guard g(m_);
    if (--running_ == 0) idle_cv_.notify_all();
  });
  return {};
}

void JobScheduler::wait_idle() {
  std::unique_lock g(m_);
  idle_cv_.wait(g, [this] { return running_ == 0; });
}

void JobScheduler::stop() {
  std::unique_lock g(m_);
  stopping_ = true;
  idle_cv_.wait(g, [this] { return running_ == 0; });
}
