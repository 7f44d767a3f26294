#include "gui/update_progress.h"

#include <algorithm>
#include <cmath>

#include "base/checksum.h"

namespace {

QString size_text(std::int64_t n) { return QString::fromStdString(NiceSize(n)); }

QString rate_text(double rate) {
  return rate >= 1 ? size_text(std::int64_t(rate)) + QStringLiteral("/s") : QStringLiteral("0 bytes/s");
}

QString left_text(std::int64_t remaining, std::optional<double> rate) {
  // Past a day the figure says nothing true: a rate that low is a stall or a wait in line.
  if (!rate || *rate < 1 || double(remaining) / *rate > 24 * 3600) return QStringLiteral("— left");
  const auto s = std::int64_t(std::ceil(double(remaining) / *rate));
  if (s < 60) return QStringLiteral("%1 s left").arg(s);
  if (s < 3600) return QStringLiteral("%1 min %2 s left").arg(s / 60).arg(s % 60);
  return QStringLiteral("%1 h %2 min left").arg(s / 3600).arg(s % 3600 / 60);
}

}  // namespace

std::int64_t bytes_done(const AddonView& v) {
  return std::clamp<std::int64_t>(v.received, 0, std::max<std::int64_t>(v.stats.update_bytes, 0));
}

QString bytes_text(std::int64_t done, std::int64_t total, std::optional<double> rate, bool time_left) {
  QString text = size_text(done) + QStringLiteral(" of ") + size_text(total);
  if (rate) text += QStringLiteral(", ") + rate_text(*rate);
  if (time_left) text += QStringLiteral(", ") + left_text(total - done, rate);
  return text;
}

std::optional<UpdateProgress> update_progress(const AddonView& v, Pace pace) {
  if (!v.updating && v.check_listed > 0) {
    const auto done = std::clamp<std::int64_t>(v.check_done, 0, v.check_listed);
    const QString text = QStringLiteral("%1/%2 files checked").arg(done).arg(v.check_listed);
    return UpdateProgress{int(done * 100 / v.check_listed), text, text};
  }
  if (!v.updating || v.stats.update_files <= 0) return std::nullopt;
  const auto files = v.stats.update_files;
  const auto bytes = v.stats.update_bytes;
  // A retry can push the remaining count back up for a moment; never show more than all.
  const auto files_done = std::clamp<std::int64_t>(files - v.stats.total, 0, files);
  const auto done = bytes_done(v);
  UpdateProgress p;
  p.percent = bytes > 0 ? int(done * 100 / bytes) : int(files_done * 100 / files);
  p.text = QStringLiteral("%1/%2 files").arg(files_done).arg(files);
  p.brief = p.text;
  if (bytes <= 0) return p;
  if (pace.shared) {
    // Its own rate says little while it waits its turn: only the time left at its share.
    p.brief = left_text(bytes - done, pace.rate) + QStringLiteral(" at the shared rate");
    p.text += QStringLiteral(", ") + bytes_text(done, bytes, std::nullopt, false) + QStringLiteral(", ") + p.brief;
  } else {
    p.text += QStringLiteral(", ") + bytes_text(done, bytes, pace.rate, true);
    p.brief = (pace.rate ? rate_text(*pace.rate) + QStringLiteral(", ") : QString()) + left_text(bytes - done, pace.rate);
  }
  return p;
}
