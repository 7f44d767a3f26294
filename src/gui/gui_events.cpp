#include "gui/gui_events.h"

#include <QMetaObject>

#include "gui/main_window.h"

GuiEvents::GuiEvents(MainWindow* window) : window_(window) {}

void GuiEvents::detach() {
  std::lock_guard g(m_);
  window_ = nullptr;
}

// Posting under the lock means the window is alive when the call is queued; Qt drops
// calls still queued for a window that is destroyed before they run.
template <class F>
void GuiEvents::post(F f) {
  std::lock_guard g(m_);
  if (!window_) return;
  MainWindow* w = window_;
  QMetaObject::invokeMethod(w, [w, f] { f(*w); }, Qt::QueuedConnection);
}

void GuiEvents::jobs_changed(int n_busy, bool busy) {
  post([n_busy, busy](MainWindow& w) { w.show_jobs(n_busy, busy); });
}

void GuiEvents::downloads_changed(int n_down) {
  post([n_down](MainWindow& w) { w.show_downloads(n_down); });
}

void GuiEvents::list_changed() {
  post([](MainWindow& w) { w.redraw_list(); });
}

void GuiEvents::addon_job_done() {
  post([](MainWindow& w) {
    w.redraw_list();
    w.refill_detail();
  });
}

void GuiEvents::remaining_changed(long long remaining) {
  post([remaining](MainWindow& w) { w.show_remaining(remaining); });
}
