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

void remove_blacklisted(const std::string& base_path, const std::string& entry) {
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
  // A file, or a folder only when it is empty.
  if (!fs::remove(fs_path(*path), ec) && ec) LogInfo("Error removing " + *path, ec.message());
}

// Why a file failed, as the add-on's page lists it.
std::string failure_reason(const Error& e) {
  return e.text().starts_with(crc_mismatch_text) ? "checksum mismatch" : e.text();
}

// A file fetched whole and verified, with its stamp as it was put in place.
struct FetchedFile {
  std::string key;
  FileStamp stamp;
  std::uint32_t crc;
};

// The files just fetched were verified as they arrived: the check cache vouches for them
// from now on, in place of what it said of the files they replaced.
void remember_fetched(const std::string& base_path, const std::vector<FetchedFile>& fetched) {
  if (fetched.empty()) return;
  // Begun after the downloads, so that the files they wrote are older than its mark.
  CheckCacheWriter proved(base_path);
  if (!proved.is_open()) return;
  std::vector<std::uint64_t> replaced;
  replaced.reserve(fetched.size());
  for (const FetchedFile& f : fetched) replaced.push_back(cache_key(f.key));
  std::sort(replaced.begin(), replaced.end());
  const CheckCache known = CheckCache::load(base_path);
  for (const ProvedFile& e : known.entries())
    if (!std::binary_search(replaced.begin(), replaced.end(), e.key)) proved.keep(e);
  for (const FetchedFile& f : fetched) proved.add(f.key, f.stamp, f.crc);
  if (Error e = proved.commit()) LogDebug("Error writing " + base_path + "/" + check_cache_name, e);
}

}  // namespace

void FailedFiles::add(std::string path, std::string reason) {
  if (first.size() < kept)
    first.push_back({std::move(path), std::move(reason)});
  else
    ++more;
}

std::string cancelled_text(std::int64_t files_left) {
  // One form for every count, as the other statuses count files.
  return "Update cancelled: " + std::to_string(files_left) + " files left";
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

void Addon::file_failed(const std::string& path, const std::string& reason) {
  std::lock_guard g(lock);
  ++state_.stats.errors;
  state_.failed.add(path, reason);
}

// The files the running update has fetched whole, added as each is put in place.
struct Addon::Fetched {
  std::mutex m;
  std::vector<FetchedFile> files;
};

Task<void> Addon::process_update(FetchPlan plan) {
  if (stopping()) co_return;
  for (const std::string& entry : plan.remove) remove_blacklisted(base_path, entry);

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
  }

  Fetched fetched;
  FolderBounds bounds(base_path);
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
  // Cancelled or not, the files that arrived are whole.
  remember_fetched(base_path, fetched.files);

  if (job_cancel_.stop_requested()) {
    std::lock_guard g(lock);
    Stats& stats = state_.stats;
    // The files left: those not fetched, and those that failed.
    state_.status = {StatusCode::Cancelled, cancelled_text(stats.total + stats.errors), ""};
    // The missing and outdated files not fetched stay counted, with their bytes: the page
    // tells what the next update has left to fetch.
    stats.download += state_.failed.bytes;
    stats.total = stats.errors = 0;
    stats.update_files = stats.update_bytes = 0;
    received.store(0, std::memory_order_relaxed);
    state_.updating = false;
    state_.checked = false;
    co_return;
  }

  const std::string version = plan.remote["version"];
  {
    // The final status and the idle counters change in one step for the window.
    std::lock_guard g(lock);
    Stats& stats = state_.stats;
    conf.local.version = version;
    if (stats.errors <= 0) {
      state_.status = {StatusCode::Updated, "All files successfully updated or repaired", ""};
    } else {
      state_.status = {StatusCode::UpdateErrors, "Errors while downloading files, check log",
                       "Look into <X-Plane>/quillmarten_updater_log.txt for more details about errors. Your addon amy be "
                       "unusable until fully upgraded."};
    }
    // What failed is still to fetch; after a clean update that is nothing.
    if (stats.errors <= 0)
      stats.missing = stats.changed = stats.download = 0;
    else
      stats.download += state_.failed.bytes;
    stats.total = stats.errors = 0;
    stats.update_files = stats.update_bytes = 0;
    received.store(0, std::memory_order_relaxed);
    state_.updating = false;
    state_.checked = false;
    for (const char* key : {"name", "version", "zone", "module"}) maps.local[key] = plan.remote[key];
  }
  WriteMap(file.local, maps.local);
}

Task<void> Addon::fetch_one(const FetchPlan& plan, std::size_t index, FolderBounds& bounds, Fetched& fetched) {
  const FetchPlan::File& file = plan.fetch[index];
  if (stopping()) co_return;
  // Values apart, so that nothing is formed per file while the log is not verbose.
  LogDebug("Downloading", file.key, "from", plan.base_url, "to", base_path);
  if (file.path.empty()) {
    // The check never plans such a key; count it as failed all the same.
    file_failed(file.key, "not a valid file name");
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
  // The first attempt, and one more after a pause; a cancel leaves the file still to fetch.
  bool arrived = false;
  for (bool last = false;; last = true) {
    Error e = co_await fetch_file(svc.http, svc.steps, file.path, url, crc, size, &received, job_cancel_);
    if (e && stopping()) co_return;
    if (!e) {
      arrived = true;
      // Stamped as soon as it is in place: a change another program makes to it later,
      // during the update or after it, leaves it unvouched for.
      if (crc)
        if (std::optional<FileStamp> stamp = file_stamp(file.path)) {
          std::lock_guard g(fetched.m);
          fetched.files.push_back({file.key, *stamp, *crc});
        }
      break;
    }
    LogInfo("Error downloading " + file.path, url, e);
    if (last) {
      file_failed(file.key, failure_reason(e));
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
