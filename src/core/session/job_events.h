#pragma once
// The one seam through which the engine tells the window what changed. The engine never
// includes Qt: the window implements JobEvents.
class JobEvents {
 public:
  virtual ~JobEvents() = default;
  // The job count changed; busy is true while at least one job runs (controls disabled,
  // busy bar shown). Called under the job lock, so calls arrive in count order.
  virtual void jobs_changed(int n_busy, bool busy) = 0;
  // The number of running downloads changed.
  virtual void downloads_changed(int n_down) = 0;
  // A single-add-on job ended: refill the detail page from the selected add-on.
  virtual void addon_job_done() = 0;
};
