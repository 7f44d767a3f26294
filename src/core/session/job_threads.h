#pragma once
// The threads of the session's jobs: each job starts at once on a thread of its own, so a
// slow repository never holds up the others. A job mostly waits on the network; the
// reading that costs the machine is bounded by the session's reading pool.
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.h"

class JobThreads {
 public:
  JobThreads() = default;
  ~JobThreads() { stop(); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // Runs `job` on a new thread. Fails when the session is stopping or the system has no
  // thread to give; the job then does not run.
  Error start(std::function<void()> job);
  // Blocks until every job started so far has ended.
  void wait_idle();
  // Starts no more jobs and waits for the running ones.
  void stop();

 private:
  struct Job {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads of jobs that have ended; called with the lock held.
  void reap(std::unique_lock<std::mutex>& lock);

  std::mutex m_;
  std::condition_variable idle_cv_;
  std::list<Job> jobs_;
  int running_ = 0;
  bool stopping_ = false;
};
