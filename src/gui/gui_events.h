#pragma once
// The engine's events, carried to the window on the Qt event thread. Jobs and downloads
// run on other threads; widgets are only ever touched by the event thread.
//
// Events are batched: a check of hundreds of add-ons sends thousands of them, and a redraw
// for each would cost the window more than the check. The first event after a quiet spell
// starts a short timer on the event thread; when it fires, the window takes in the latest
// counts and, when an add-on's job ended meanwhile, redraws the list and the page once.
// Progress is not an event: the window's monitor polls it.
#include <memory>
#include <mutex>
#include <optional>

#include "session/job_events.h"

class MainWindow;

class GuiEvents : public JobEvents, public std::enable_shared_from_this<GuiEvents> {
 public:
  explicit GuiEvents(MainWindow* window);

  // The window is going away: events that arrive from now on are dropped.
  void detach();

  void jobs_changed(int n_busy, bool busy) override;
  void downloads_changed(int n_down) override;
  void addon_job_done() override;

  // How long events gather before the window shows them.
  static constexpr int batch_ms = 50;

 private:
  // What changed since the window was last told; counts keep only their latest value.
  struct Pending {
    std::optional<std::pair<int, bool>> jobs;
    std::optional<int> downloads;
    bool detail = false;
  };
  template <class F>
  void note(F change);
  // On the event thread: tells the window everything pending.
  void flush();

  std::mutex m_;
  MainWindow* window_;  // guarded by m_
  Pending pending_;     // guarded by m_
  bool flush_due_ = false;  // guarded by m_
};
