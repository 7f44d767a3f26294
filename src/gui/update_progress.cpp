#include "gui/update_progress.h"

#include <algorithm>

#include "base/checksum.h"

std::optional<UpdateProgress> update_progress(const AddonView& v) {
  if (!v.updating || v.stats.update_files <= 0) return std::nullopt;
  const auto files = v.stats.update_files;
  const auto bytes = v.stats.update_bytes;
  // A retry can push the remaining counts back up for a moment; never show more than all.
  const auto files_done = std::clamp<std::int64_t>(files - v.stats.total, 0, files);
  const auto bytes_done = std::clamp<std::int64_t>(bytes - v.stats.download, 0, std::max<std::int64_t>(bytes, 0));
  UpdateProgress p;
  p.percent = bytes > 0 ? int(bytes_done * 100 / bytes) : int(files_done * 100 / files);
  p.text = QStringLiteral("%1/%2 files").arg(files_done).arg(files);
  if (bytes > 0)
    p.text += QStringLiteral(", %1/%2")
                  .arg(QString::fromStdString(NiceSize(bytes_done)), QString::fromStdString(NiceSize(bytes)));
  return p;
}
