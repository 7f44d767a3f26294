#include "core/activity.h"

#include <mutex>

namespace {

std::mutex events_mutex;
std::shared_ptr<JobEvents> events;

std::mutex m_busy;
int n_busy = 0;

std::mutex m_down;
int n_down = 0;

}  // namespace

void set_job_events(std::shared_ptr<JobEvents> e) {
  std::lock_guard g(events_mutex);
  events = std::move(e);
}

std::shared_ptr<JobEvents> job_events() {
  std::lock_guard g(events_mutex);
  return events;
}

// The count and its report change under one lock, so the window's disabled state always
// matches the count it was told.
void JobStarted() {
  std::lock_guard g(m_busy);
  ++n_busy;
  if (auto e = job_events()) e->jobs_changed(n_busy, n_busy > 0);
}

void JobFinished() {
  std::lock_guard g(m_busy);
  --n_busy;
  if (auto e = job_events()) e->jobs_changed(n_busy, n_busy > 0);
}

void DlStarted() {
  std::lock_guard g(m_down);
  ++n_down;
  if (auto e = job_events()) e->downloads_changed(n_down);
}

void DlFinished() {
  std::lock_guard g(m_down);
  --n_down;
  if (auto e = job_events()) e->downloads_changed(n_down);
}

int jobs_running() {
  std::lock_guard g(m_busy);
  return n_busy;
}

int downloads_running() {
  std::lock_guard g(m_down);
  return n_down;
}
