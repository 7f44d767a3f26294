#pragma once
// The engine's events, carried to the window on the Qt event thread. Jobs and downloads
// run on other threads; widgets are only ever touched by the event thread.
#include <QPointer>
#include <mutex>

#include "session/job_events.h"

class MainWindow;

class GuiEvents : public JobEvents {
 public:
  explicit GuiEvents(MainWindow* window);

  // The window is going away: events that arrive from now on are dropped.
  void detach();

  void jobs_changed(int n_busy, bool busy) override;
  void downloads_changed(int n_down) override;
  void list_changed() override;
  void addon_job_done() override;
  void remaining_changed(long long remaining) override;

 private:
  template <class F>
  void post(F f);

  std::mutex m_;
  MainWindow* window_;  // guarded by m_
};
