// Refresh, check and update jobs, and the monitor of the remaining downloads.
#include "core/jobs.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/activity.h"
#include "core/session_log.h"

namespace {

// Checks of hundreds of add-ons must not mean hundreds of threads reading the disk at
// once: jobs queue for a few workers. A queued job already counts as running.
constexpr int job_workers = 4;

class JobPool {
 public:
  ~JobPool() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard g(m_);
      if (workers_.empty())
        for (int i = 0; i < job_workers; ++i) workers_.emplace_back([this] { work(); });
      queue_.push_back(std::move(job));
      ++pending_;
    }
    work_cv_.notify_one();
  }

  void wait_idle() {
    std::unique_lock g(m_);
    idle_cv_.wait(g, [this] { return pending_ == 0; });
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(m_);
        work_cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        // At exit the jobs still queued are abandoned, as the running ones would be.
        if (stopping_) return;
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

JobPool& pool() {
  static JobPool p;
  return p;
}

enum class JobKind { Refresh, Check, Update };

bool updates_enabled(const Addon& a) {
  std::lock_guard g(a.lock);
  return !a.conf.local.disabled;
}

void run_job(Addon& a, JobKind kind) {
  switch (kind) {
    case JobKind::Refresh:
      a.refresh_addon();  // a failure is already in the status and the log
      break;
    case JobKind::Check:
      a.check_for_updates(false);
      break;
    case JobKind::Update:
      a.check_for_updates(true);
      break;
  }
}

// The add-on is claimed and the job counted in on the caller's thread, so a second press
// can neither start a second job on the add-on nor slip past the disabled controls.
bool claim(const AddonPtr& a) {
  if (a->try_claim()) return true;
  LogInfo("Skipping busy addon", a->base_path);
  return false;
}

void finish_job(Addon& a, bool single) {
  a.release_claim();
  if (auto events = job_events()) {
    events->list_changed();
    if (single) events->addon_job_done();
  }
  JobFinished();
}

void start_job(const AddonPtr& a, JobKind kind, bool single) {
  if (kind != JobKind::Refresh && !updates_enabled(*a)) return;
  if (!claim(a)) return;
  JobStarted();
  pool().submit([a, kind, single] {
    run_job(*a, kind);
    finish_job(*a, single);
  });
}

}  // namespace

void refresh_all(const AddonList& list) {
  for (const AddonPtr& a : list) {
    if (!claim(a)) continue;
    JobStarted();
    run_job(*a, JobKind::Refresh);
    finish_job(*a, false);
  }
}

void check_all(const AddonList& list) {
  for (const AddonPtr& a : list) start_job(a, JobKind::Check, false);
}

void update_all(const AddonList& list) {
  for (const AddonPtr& a : list) start_job(a, JobKind::Update, false);
}

void refresh_one(const AddonPtr& a) { start_job(a, JobKind::Refresh, true); }
void check_one(const AddonPtr& a) { start_job(a, JobKind::Check, true); }
void update_one(const AddonPtr& a) { start_job(a, JobKind::Update, true); }

void wait_for_jobs() { pool().wait_idle(); }

long long remaining_downloads() {
  long long remaining = 0;
  if (AddonListPtr list = list_filtered()) {
    for (const AddonPtr& a : *list) {
      std::lock_guard g(a->lock);
      if (a->updating) remaining += a->stats.total;
    }
  }
  if (auto events = job_events()) events->remaining_changed(remaining);
  return remaining;
}

void CheckRemaining() {
  for (;;) {
    remaining_downloads();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (auto events = job_events()) events->list_changed();
  }
}
