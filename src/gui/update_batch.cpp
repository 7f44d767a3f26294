/*
 * Each pass first brings the parts up to date from the rows, then sums them into the totals and
 * derives the paces, so both come from the same snapshots. A part stays after its update ends,
 * which keeps its bytes in the sum until the whole batch is dropped.
 */
#include "gui/update_batch.h"

std::vector<Pace> UpdateBatch::sample(Clock::time_point now, const std::vector<Row>& rows, bool jobs_running) {
  std::vector<Pace> paces(rows.size());
  std::vector<std::size_t> running;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AddonView& v = *rows[i].view;
    if (v.updating && v.stats.update_bytes > 0) {
      Part& part = parts_[rows[i].key];
      part.done = bytes_done(v);
      part.bytes = v.stats.update_bytes;
      part.running = true;
      part.rate.sample(now, v.received);
      running.push_back(i);
      continue;
    }
    const auto found = parts_.find(rows[i].key);
    if (found == parts_.end() || !found->second.running) continue;
    // Ended since the last pass: a clean end brought every byte, any other no more than
    // what had come.
    Part& part = found->second;
    // Settled once, with done equal to bytes: 40 received of 100 planned becomes 100 of 100 after
    // Updated, else 40 of 40.
    part.running = false;
    if (v.status.code == StatusCode::Updated)
      part.done = part.bytes;
    else
      part.bytes = part.done;
  }

  if (running.empty() && !jobs_running) {
    parts_.clear();
    rate_ = {};
    totals_.reset();
    return paces;
  }
  if (parts_.empty()) {
    totals_.reset();
    return paces;
  }
  Totals all;
  for (const auto& [key, part] : parts_) {
    all.done += part.done;
    all.bytes += part.bytes;
  }
  rate_.sample(now, all.done);
  all.rate = rate_.bytes_per_second();
  totals_ = all;

  if (running.size() == 1) {
    paces[running[0]] = {parts_[rows[running[0]].key].rate.bytes_per_second(), false};
  } else {
    std::optional<double> share;
    // A joint 3000 bytes a second over two running updates gives each 1500.
    if (all.rate) share = *all.rate / double(running.size());
    for (std::size_t i : running) paces[i] = {share, true};
  }
  return paces;
}
