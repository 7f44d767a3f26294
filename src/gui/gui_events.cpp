#include "gui/gui_events.h"

#include <QMetaObject>
#include <QTimer>
#include <utility>

#include "gui/main_window.h"

GuiEvents::GuiEvents(MainWindow* window) : window_(window) {}

void GuiEvents::detach() {
  std::lock_guard g(m_);
  window_ = nullptr;
}

// Scheduling under the lock means the window is alive when the call is queued; Qt drops
// queued calls and timers whose window is destroyed before they run.
template <class F>
void GuiEvents::note(F change) {
  std::lock_guard g(m_);
  if (!window_) return;
  change(pending_);
  if (std::exchange(flush_due_, true)) return;
  MainWindow* w = window_;
  std::weak_ptr<GuiEvents> self = weak_from_this();
  // Timers start on the window's own thread only.
  QMetaObject::invokeMethod(
      w,
      [w, self] {
        QTimer::singleShot(batch_ms, w, [self] {
          if (auto events = self.lock()) events->flush();
        });
      },
      Qt::QueuedConnection);
}

void GuiEvents::flush() {
  Pending p;
  MainWindow* w;
  {
    std::lock_guard g(m_);
    w = window_;
    p = std::exchange(pending_, {});
    flush_due_ = false;
  }
  if (!w) return;
  if (p.jobs) w->show_jobs(p.jobs->first, p.jobs->second);
  if (p.downloads) w->show_downloads(*p.downloads);
  if (p.detail) w->redraw_list();
  if (p.detail) w->refill_detail();
}

void GuiEvents::jobs_changed(int n_busy, bool busy) {
  note([&](Pending& p) { p.jobs = {n_busy, busy}; });
}

void GuiEvents::downloads_changed(int n_down) {
  note([&](Pending& p) { p.downloads = n_down; });
}

void GuiEvents::addon_job_done() {
  note([](Pending& p) { p.detail = true; });
}

