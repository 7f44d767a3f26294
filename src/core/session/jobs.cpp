// Refresh, check and update jobs, their counter, and the end of the session.
#include "session/session.h"

void Session::stop() {
  // The end of the log is the end of the run: what stopping costs the jobs is not news.
  log_.uninstall();
  stop_.request_stop();
  // Transfers end first, so that jobs waiting for them come back at once; libcurl itself
  // is cleaned up with the client, after the jobs.
  http_.stop();
  jobs_.stop();
}

namespace {

bool updates_enabled(const Addon& a) {
  std::lock_guard g(a.lock);
  return !a.conf.local.disabled;
}

}  // namespace

Task<void> Session::run_job(AddonPtr a, JobKind kind) {
  switch (kind) {
    case JobKind::Refresh:
      a->refresh_addon();  // a failure is already in the status and the log
      break;
    case JobKind::Check:
      co_await a->check_job(false);
      break;
    case JobKind::Verify:
      co_await a->check_job(false, CheckDepth::Full);
      break;
    case JobKind::Update:
      co_await a->check_job(true);
      break;
    case JobKind::Undo:
      co_await a->undo_job();
      break;
  }
}

void Session::finish_job(AddonClaim& claim, bool single) {
  claim.release();
  if (auto events = job_events()) {
    if (single) events->addon_job_done();
  }
  JobFinished();
}

void Session::start_job(const AddonPtr& a, JobKind kind, bool single) {
  if (kind != JobKind::Refresh && !updates_enabled(*a)) return;
  AddonClaim claim(*a);
  if (!claim.held()) {
    LogInfo("Skipping busy addon", a->base_path);
    return;
  }
  // Before the job can run: a cancel pressed at once reaches it.
  a->begin_job();
  JobStarted();
  auto held = std::make_shared<AddonClaim>(std::move(claim));
  if (Error e = jobs_.start(run_job(a, kind), [this, single, held] { finish_job(*held, single); })) {
    LogInfo("Job not started for", a->base_path, e);
    finish_job(*held, single);
  }
}

void Session::refresh_all(const AddonList& list) {
  for (const AddonPtr& a : list) {
    AddonClaim claim(*a);
    if (!claim.held()) {
      LogInfo("Skipping busy addon", a->base_path);
      continue;
    }
    JobStarted();
    a->refresh_addon();  // a failure is already in the status and the log
    finish_job(claim, false);
  }
}

void Session::check_all(const AddonList& list) {
  for (const AddonPtr& a : list) start_job(a, JobKind::Check, false);
}

void Session::verify_all(const AddonList& list) {
  for (const AddonPtr& a : list) start_job(a, JobKind::Verify, false);
}

void Session::update_all(const AddonList& list) {
  for (const AddonPtr& a : list) start_job(a, JobKind::Update, false);
}

void Session::refresh_one(const AddonPtr& a) { start_job(a, JobKind::Refresh, true); }
void Session::check_one(const AddonPtr& a) { start_job(a, JobKind::Check, true); }
void Session::verify_one(const AddonPtr& a) { start_job(a, JobKind::Verify, true); }
void Session::update_one(const AddonPtr& a) { start_job(a, JobKind::Update, true); }
void Session::undo_one(const AddonPtr& a) { start_job(a, JobKind::Undo, true); }

void Session::cancel(const AddonPtr& a) {
  if (!a->claimed()) return;
  LogInfo("User action: Cancel " + a->base_path);
  a->cancel_job();
}

void Session::cancel_all() {
  for (const AddonPtr& a : *list_addons()) cancel(a);
}

void Session::wait_for_jobs() { jobs_.wait_idle(); }

// The count and its report change under one lock, so the window's disabled state always
// matches the count it was told.
void Session::JobStarted() {
  std::lock_guard g(m_busy_);
  ++n_busy_;
  if (auto e = job_events()) e->jobs_changed(n_busy_, n_busy_ > 0);
}

void Session::JobFinished() {
  std::lock_guard g(m_busy_);
  --n_busy_;
  if (auto e = job_events()) e->jobs_changed(n_busy_, n_busy_ > 0);
}

int Session::jobs_running() const {
  std::lock_guard g(m_busy_);
  return n_busy_;
}

long long Session::remaining_downloads() const {
  long long remaining = 0;
  for (const AddonPtr& a : *list_filtered()) remaining += a->files_remaining();
  return remaining;
}
