// The update: delete what the repository blacklists, fetch what the check left to fetch,
// and record the repository's version.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "addons/addon.h"
#include "addons/check_cache.h"
#include "addons/containment.h"
#include "addons/delta_fetch.h"
#include "addons/partials.h"
#include "addons/undo_keeper.h"
#include "base/checksum.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"
#include "net/http.h"
#include "repository/keys.h"

namespace fs = std::filesystem;

namespace {

std::string progress_text(std::int64_t total, std::int64_t download) {
  return "Updating: " + std::to_string(total) + " files remaining for " + NiceSize(download);
}

void remove_blacklisted(const std::string& base_path, const std::string& entry, UndoKeeper& undo) {
  if (entry.empty()) return;
  const std::optional<std::string> path = remote_key_path(base_path, entry);
  if (!path) return;
  std::error_code ec;
  // A link is judged by itself, not by what it points to: a stale link is removed too.
  if (!fs::exists(fs::symlink_status(fs_path(*path), ec))) return;
  if (!parent_stays_inside(base_path, *path)) {
    LogInfo("Error removing " + *path, "it lies outside the addon folder");
    return;
  }
  LogDebug("Blacklist delete :", *path);
  if (undo.take_deleted(entry, *path)) return;
  // A file, or a folder only when it is empty.
  if (!fs::remove(fs_path(*path), ec) && ec) LogInfo("Error removing " + *path, ec.message());
}

// Why a file failed, as the add-on's page lists it.
std::string failure_reason(const Error& e) {
  if (e.text().starts_with(digest_mismatch_text)) return "does not match the signed manifest";
  return e.text().starts_with(crc_mismatch_text) ? "checksum mismatch" : e.text();
}

// A file fetched whole and verified, with its stamp as it was put in place.
struct FetchedFile {
  std::string key;
  FileStamp stamp;
  std::uint32_t crc;
};

// The files just fetched were verified as they arrived: the check cache vouches for them
// from now on, each in the place of what it said of the file it replaced, so that the next
// check finds the records in its own order still.
void remember_fetched(const std::string& base_path, const std::vector<FetchedFile>& fetched) {
  if (fetched.empty()) return;
  CheckCacheReader known = CheckCacheReader::open(base_path);
  CheckCacheWriter proved(base_path, known);
  // Begun after the downloads, so that the files they wrote are older than its mark.
  if (!proved.begin()) return;
  // Each fetched file by its cache key, taken once its place is found.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_key;
  by_key.reserve(fetched.size());
  for (std::size_t i = 0; i < fetched.size(); ++i) by_key.emplace_back(cache_key(fetched[i].key), i);
  std::sort(by_key.begin(), by_key.end());
  std::vector<bool> placed(fetched.size());
  const auto record = [&](std::uint64_t key, std::size_t i) {
    const FetchedFile& f = fetched[i];
    if (!proved.add(key, f.stamp, f.crc)) proved.unproved(key, false);
    placed[i] = true;
  };
  for (ProvedFile e; known.next(e);) {
    const auto it = std::lower_bound(by_key.begin(), by_key.end(), std::pair(e.key, std::size_t{0}));
    if (it != by_key.end() && it->first == e.key && !placed[it->second])
      record(e.key, it->second);
    else
      proved.keep(e);
  }
  for (const auto& [key, i] : by_key)
    if (!placed[i]) record(key, i);
  if (Error e = proved.commit()) LogDebug("Error writing " + base_path + "/" + check_cache_name, e);
}

}  // namespace

void FailedFiles::add(std::string path, std::string reason) {
  if (first.size() < kept)
    first.push_back({std::move(path), std::move(reason)});
  else
    ++more;
}

std::string cancelled_text(std::int64_t files_left, std::uint64_t kept_bytes) {
  // One form for every count, as the other statuses count files.
  std::string text = "Update cancelled: " + std::to_string(files_left) + " files left";
  if (kept_bytes > 0) text += ", " + NiceSize(static_cast<std::int64_t>(kept_bytes)) + " kept";
  return text;
}

std::string saving_text(const Stats& stats) {
  if (stats.fetched_bytes >= stats.planned_bytes) return {};
  return "Fetched " + NiceSize(stats.fetched_bytes) + " of " + NiceSize(stats.planned_bytes) + " changed files";
}

bool Addon::room_for(const FetchPlan& plan, FolderBounds& bounds) {
  std::uint64_t free = 0;
  if (Error e = free_space(base_path, free)) {
    // Nothing tells that it will not fit: the update goes on, and a full disk fails its files.
    LogInfo("Error reading the free space of " + base_path, e);
    return true;
  }
  const std::uint64_t fetch = static_cast<std::uint64_t>(std::max<std::int64_t>(plan.bytes(), 0));
  const std::uint64_t kept = kept_partial_bytes(plan, bounds);
  // Nothing left to fetch needs no room: a nearly full disk still takes the deletions.
  if (fetch <= kept) return true;
  const std::uint64_t needed = fetch - kept + room_margin;
  if (needed <= free) return true;
  const std::string text = "Not enough disk space: " + NiceSize(static_cast<std::int64_t>(needed)) + " needed, " +
                           NiceSize(static_cast<std::int64_t>(free)) + " free";
  LogInfo(text + " for " + base_path);
  state(StatusCode::LocalError, text,
        "The update did not start: nothing was fetched or deleted. Free some space on the disk that holds " +
            base_path + " and update again.");
  return false;
}

void Addon::decTotal(const FetchPlan::File& file, bool arrived) {
  std::lock_guard g(lock);
  Stats& stats = state_.stats;
  --stats.total;
  stats.download -= file.size;
  // The missing and outdated counts tell what is still to fetch: a file that failed stays.
  if (arrived) {
    std::int64_t& left = file.missing ? stats.missing : stats.changed;
    left = std::max<std::int64_t>(left - 1, 0);
  } else {
    state_.failed.bytes += file.size;
  }
  state_.status = {StatusCode::Updating, progress_text(stats.total, stats.download), ""};
}

void Addon::count_fetched(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard g(lock);
  state_.stats.fetched_bytes += static_cast<std::int64_t>(bytes);
}

void Addon::file_failed(const std::string& path, const std::string& reason) {
  std::lock_guard g(lock);
  ++state_.stats.errors;
  state_.failed.add(path, reason);
}

// The files the running update has fetched whole, added as each is put in place: all of
// them to be flushed to the disk, those verified against a listed checksum for the cache.
struct Addon::Fetched {
  std::mutex m;
  std::vector<std::string> paths;
  std::vector<FetchedFile> files;
  // A file did not match the signed manifest: the update records nothing.
  std::atomic<bool> refused{false};
  UndoKeeper* undo = nullptr;
};

Task<void> Addon::process_update(FetchPlan plan) {
  if (stopping()) co_return;
  // Held from before the first file is deleted: an update writes only into the folder it
  // began in, and never makes that folder again once it is gone.
  FolderBounds bounds(base_path);
  if (!bounds.still_there()) {
    folder_gone();
    co_return;
  }
  if (!room_for(plan, bounds)) co_return;
  // What the update replaces, adds and deletes is kept for an undo.
  UndoKeeper undo(base_path, bounds, conf.local.version, plan.remote["version"], svc.undo_kept);
  // A signed repository's deletions wait until every file it sent proved to be the one
  // signed: a forged file stops the update with nothing deleted.
  if (!plan.manifest)
    for (const std::string& entry : plan.remove) remove_blacklisted(base_path, entry, undo);

  downloads_began_ = true;
  {
    std::lock_guard g(lock);
    Stats& stats = state_.stats;
    state_.status = {StatusCode::Updating, progress_text(stats.total, stats.download), ""};
    state_.updating = true;
    received.store(0, std::memory_order_relaxed);
    stats.errors = 0;
    state_.failed = {};
    stats.update_files = stats.total;
    stats.update_bytes = stats.download;
    stats.fetched_bytes = 0;
    stats.planned_bytes = stats.download;
  }

  Fetched fetched;
  fetched.undo = &undo;
  // Each file starts on the steps' pool when the download limit gives it a turn, so the
  // transfer thread that ended the file before it only hands the turn on.
  co_await on_callback<bool>(svc.steps, [&](auto resume) {
    svc.http.sem_downloads().run(
        plan.fetch.size(),
        [this, &plan, &bounds, &fetched](std::size_t i, DownloadQueue::Finished finished) {
          start_on(svc.steps, fetch_one(plan, i, bounds, fetched), std::move(finished));
        },
        [resume]() mutable { resume(true); });
  });
  // An update cut short records nothing: the next update finishes it.
  if (svc.stop.stop_requested()) co_return;
  // Moved or deleted meanwhile: what was fetched went with the folder, or nowhere.
  if (!bounds.still_there()) {
    folder_gone();
    co_return;
  }
  // Cancelled or not, the files that arrived are whole; once on the disk, the check cache
  // and the configuration may say so.
  if (Error e = bounds.make_durable(fetched.paths)) LogInfo("Error flushing " + base_path, e);
  remember_fetched(base_path, fetched.files);
  if (plan.manifest && !fetched.refused && !job_cancel_.stop_requested())
    for (const std::string& entry : plan.remove) remove_blacklisted(base_path, entry, undo);

  if (job_cancel_.stop_requested() || fetched.refused) {
    undo.finish(false);
    load_undo_summary();
    // What the files left hold already, which the next update does not fetch again.
    const std::uint64_t kept = fetched.refused ? 0 : kept_partial_bytes(plan, bounds, fetched.paths);
    std::lock_guard g(lock);
    // The files left: those not fetched, and those that failed.
    end_update(fetched.refused
                   ? refused_files_status()
                   : Status{StatusCode::Cancelled, cancelled_text(state_.stats.total + state_.stats.errors, kept), ""},
               false);
    co_return;
  }

  const std::string version = plan.remote["version"];
  {
    // The final status and the idle counters change in one step for the window.
    std::lock_guard g(lock);
    conf.local.version = version;
    if (state_.stats.errors <= 0) {
      end_update({StatusCode::Updated, "All files successfully updated or repaired", saving_text(state_.stats)}, true);
    } else {
      end_update({StatusCode::UpdateErrors, "Errors while downloading files, check log",
                  "Look into <X-Plane>/quillmarten_updater_log.txt for more details about errors. Your addon amy be "
                  "unusable until fully upgraded."},
                 false);
    }
    for (const char* key : {"name", "version", "zone", "module"}) maps.local[key] = plan.remote[key];
  }
  WriteMap(file.local, maps.local);
  undo.finish(true);
  load_undo_summary();
}

void Addon::end_update(Status status, bool nothing_left) {
  state_.status = std::move(status);
  Stats& stats = state_.stats;
  // The missing and outdated files not fetched stay counted, with the bytes of those that
  // failed: the page tells what the next update has left to fetch.
  if (nothing_left)
    stats.missing = stats.changed = stats.download = 0;
  else
    stats.download += state_.failed.bytes;
  stats.total = stats.errors = 0;
  stats.update_files = stats.update_bytes = 0;
  received.store(0, std::memory_order_relaxed);
  state_.updating = false;
  state_.checked = false;
}

void Addon::folder_gone() {
  LogInfo("Update stopped: " + base_path, "is no longer the folder the update began in");
  std::lock_guard g(lock);
  end_update({StatusCode::LocalError, "Update stopped: the add-on folder was moved or deleted",
              base_path + " is no longer the folder this update began in. Nothing was recorded; check again "
                          "where the add-on is now."},
             true);
}

Task<void> Addon::fetch_one(const FetchPlan& plan, std::size_t index, FolderBounds& bounds, Fetched& fetched) {
  const FetchPlan::File& file = plan.fetch[index];
  if (stopping() || !bounds.still_there()) co_return;
  // Values apart, so that nothing is formed per file while the log is not verbose.
  LogDebug("Downloading", file.key, "from", plan.base_url, "to", base_path);
  if (file.path.empty()) {
    // The check never plans such a key; count it as failed all the same.
    file_failed(file.key, "not a valid file name");
    decTotal(file, false);
    co_return;
  }
  if (!file.blocked.empty()) {
    LogInfo("Error downloading " + file.path, file.blocked);
    file_failed(file.key, file.blocked);
    decTotal(file, false);
    co_return;
  }
  // Checked before the download makes any folder on the way.
  if (!bounds.parent_stays_inside(file.path)) {
    LogInfo("Error downloading " + file.path, "it lies outside the addon folder");
    file_failed(file.key, "it lies outside the addon folder");
    decTotal(file, false);
    co_return;
  }
  const std::string url = plan.base_url + key_url_path(file.key);
  // A listed checksum and size, verified as the file streams in.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> size;
  if (file.crc >= 0 && file.crc <= max_crc) crc = static_cast<std::uint32_t>(file.crc);
  if (file.size_listed && file.size >= 0) size = static_cast<std::uint64_t>(file.size);
  FileFetch what;
  what.crc = crc;
  what.size = size;
  what.digest = signed_expectation(plan, file.key, size);
  what.received = &received;
  // A file cut short is kept, and the next attempt (the retry below too) fetches the rest.
  what.readers = &svc.readers;
  std::uint64_t kept_bytes = 0;  // what a failed attempt left to take up
  what.kept = &kept_bytes;
  // A file fetched by its changed blocks leaves out of the progress's total what it found
  // locally: the progress, its rate and the time left count what comes over the network.
  const FetchBytesChange to_fetch = [this](std::int64_t change) {
    std::lock_guard g(lock);
    state_.stats.update_bytes += change;
  };
  // The file there now is kept for an undo, and given back if no new one takes its place.
  UndoKeeper::Pending kept = fetched.undo->before_fetch(file.key, file.path);
  // The first attempt, and one more after a pause; a cancel leaves the file still to fetch.
  bool arrived = false;
  std::uint64_t took_in_all = 0;  // over both attempts: what the update's record tells
  for (bool last = false;; last = true) {
    // The retry too only while the add-on's folder is the one it began in (the first
    // attempt was looked at above, just before).
    if (last && !bounds.still_there()) co_return;
    // A changed file large enough comes by its changed blocks where the repository indexes
    // it; the fallback inside fetches it whole, and so does the retry unless the first
    // attempt kept a partial, which goes on the way it was begun.
    const bool by_blocks =
        (!last || kept_bytes > 0) && !file.missing && crc && size && *size >= svc.delta_min_bytes;
    std::uint64_t took = 0;
    Error e;
    if (by_blocks) {
      e = co_await fetch_changed_file(svc, base_path, file.path, plan.base_url, file.key, what, job_cancel_, took,
                                      to_fetch);
    } else {
      e = co_await fetch_file(svc.http, svc.steps, base_path, file.path, url, what, job_cancel_);
      if (!e) took = static_cast<std::uint64_t>(file.size);
    }
    count_fetched(took);
    took_in_all += took;
    if (e && stopping()) co_return;
    if (!e) {
      arrived = true;
      // The bytes that came over the network: a file fetched by its changed blocks counts
      // those, not its size.
      kept.arrived(static_cast<std::int64_t>(took_in_all));
      // Stamped as soon as it is in place: a change another program makes to it later,
      // during the update or after it, leaves it unvouched for.
      const std::optional<FileStamp> stamp = crc ? file_stamp(file.path) : std::nullopt;
      std::lock_guard g(fetched.m);
      fetched.paths.push_back(file.path);
      if (stamp) fetched.files.push_back({file.key, *stamp, *crc});
      break;
    }
    LogInfo("Error downloading " + file.path, url, e);
    if (last) {
      file_failed(file.key, failure_reason(e));
      if (e.text().starts_with(digest_mismatch_text)) fetched.refused = true;
      break;
    }
    co_await on_callback<bool>(svc.steps, [&](auto resume) {
      svc.http.run_later(std::chrono::seconds(1), [resume]() mutable { resume(true); }, job_cancel_);
    });
    if (stopping()) co_return;  // cancelled during the pause: the file is still to fetch
    LogInfo("Retrying " + file.key + " from " + plan.base_url + " to " + base_path);
  }
  decTotal(file, arrived);
}
