#pragma once
// The updates that run together, from the first that starts until no job is left: the
// bytes they planned and received for the status bar's total, and the pace at which each
// running update's time left is taken.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gui/transfer_rate.h"
#include "gui/update_progress.h"

class UpdateBatch {
 public:
  using Clock = TransferRate::Clock;

  struct Totals {
    std::int64_t done = 0, bytes = 0;
    std::optional<double> rate;
  };
  struct Row {
    const void* key;  // the add-on, the same from one pass to the next
    const AddonView* view;
  };

  // One pass of the monitor: the snapshots of the list's add-ons taken at `now`. Returns
  // the pace of each row (nothing for a row that does not update). The batch lasts while
  // an update runs or `jobs_running`, so the checks between two updates do not end it.
  std::vector<Pace> sample(Clock::time_point now, const std::vector<Row>& rows, bool jobs_running);

  // Every byte the batch planned, until it ends: an update that ended whole counts all of
  // its bytes, one cancelled or failed what it received. Nothing while no batch runs.
  std::optional<Totals> totals() const { return totals_; }

 private:
  struct Part {
    std::int64_t done = 0, bytes = 0;
    bool running = false;
    TransferRate rate;
  };
  std::unordered_map<const void*, Part> parts_;
  TransferRate rate_;  // of the batch's bytes together
  std::optional<Totals> totals_;
};
