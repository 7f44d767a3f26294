#pragma once
// The session's jobs: each one a coroutine whose steps run on the steps' pool, counted
// from its start to its end. A job waiting on its server or a download turn holds no
// thread, so every job starts at once however many there are, and a fast add-on never
// waits behind a slow one.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/coroutine.h"
#include "base/error.h"
#include "base/task_pool.h"

class JobScheduler {
 public:
  explicit JobScheduler(TaskPool& steps) : steps_(steps) {}
  ~JobScheduler() { stop(); }
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Runs `job` on the steps' pool and `done` once it has ended. Fails when the session is
  // stopping; neither then runs.
  Error start(Task<void> job, std::function<void()> done);
  // Blocks until every job started so far has ended.
  void wait_idle();
  // Starts no more jobs and waits for the running ones.
  void stop();

 private:
  TaskPool& steps_;
  std::mutex m_;
  std::condition_variable idle_cv_;
  int running_ = 0;
  bool stopping_ = false;
};
