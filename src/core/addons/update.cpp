// The update: delete what the repository blacklists, fetch what the check left to fetch,
// and record the repository's version.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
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

// One file's download task. It holds a download slot from before it exists until it ends;
// between its steps it lives in the HTTP client's callbacks, not on a thread of its own.
// However it ends, the update hears that the file is over.
struct DownloadTask {
  DownloadTask(Addon& addon, std::string key, DownloadQueue::Finished finished)
      : addon(addon), key(std::move(key)), finished(std::move(finished)) {}
  ~DownloadTask() { finished(); }
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  Addon& addon;
  const std::string key;
  std::string target;
  std::string url;
  // A listed checksum and size, verified as the file streams in.
  std::optional<std::uint32_t> expected_crc;
  std::optional<std::uint64_t> expected_size;
  DownloadQueue::Finished finished;
};

// Why a file failed, as the add-on's page lists it.
std::string failure_reason(const Error& e) {
  return e.text().starts_with(crc_mismatch_text) ? "checksum mismatch" : e.text();
}

// The first attempt, or the second after a pause; every outcome counts the file as done,
// except a cancel: the file is then still to fetch.
void fetch_attempt(std::shared_ptr<DownloadTask> task, bool last) {
  const DownloadTask& t = *task;
  auto done = [task = std::move(task), last](Error e) mutable {
    Addon& addon = task->addon;
    if (e && addon.stopping()) return;
    if (e) {
      LogInfo("Error downloading " + task->target, task->url, e);
      if (!last) {
        const std::stop_token cancel = addon.job_cancel();
        addon.svc.http.run_later(
            std::chrono::seconds(1),
            [task = std::move(task)]() mutable {
              if (task->addon.stopping()) return;  // cancelled during the pause: the file is still to fetch
              LogInfo("Retrying " + task->key + " from " + task->addon.base_url + " to " + task->addon.base_path);
              fetch_attempt(std::move(task), true);
            },
            cancel);
        return;
      }
      addon.file_failed(task->key, failure_reason(e));
    } else if (task->expected_crc) {
      // Stamped as soon as it is in place: a change another program makes to it later,
      // during the update or after it, leaves it unvouched for.
      if (std::optional<FileStamp> stamp = file_stamp(task->target)) {
        std::lock_guard g(addon.lock);
        addon.fetched.emplace_back(task->key, *stamp);
      }
    }
    addon.decTotal(task->key);
  };
  DownloadToFileAsync(t.addon.svc.http, t.target, t.url, t.expected_crc, t.expected_size, std::move(done),
                      &t.addon.received, t.addon.job_cancel());
}

// The files just fetched were verified as they arrived: the check cache vouches for them
// from now on, in place of what it said of the files they replaced.
void remember_fetched(const std::string& base_path, const FileList& white,
                      const std::vector<std::pair<std::string, FileStamp>>& fetched) {
  if (fetched.empty()) return;
  // Begun after the downloads, so that the files they wrote are older than its mark.
  CheckCacheWriter proved(base_path);
  if (!proved.is_open()) return;
  std::vector<std::uint64_t> replaced;
  replaced.reserve(fetched.size());
  for (const auto& [key, stamp] : fetched) replaced.push_back(cache_key(key));
  std::sort(replaced.begin(), replaced.end());
  const CheckCache known = CheckCache::load(base_path);
  for (const ProvedFile& e : known.entries())
    if (!std::binary_search(replaced.begin(), replaced.end(), e.key)) proved.keep(e);
  for (const auto& [key, stamp] : fetched) proved.add(key, stamp, static_cast<std::uint32_t>(white.at(key).crc));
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

void Addon::file_failed(const std::string& path, const std::string& reason) {
  std::lock_guard g(lock);
  ++stats.errors;
  failed_.add(path, reason);
}

void Addon::process_update() {
  if (stopping()) return;
  for (const std::string& entry : list.black) remove_blacklisted(base_path, entry);

  downloads_began_ = true;
  {
    std::lock_guard g(lock);
    status = {StatusCode::Updating, progress_text(stats.total, stats.download), ""};
    updating = true;
    received.store(0, std::memory_order_relaxed);
    stats.errors = 0;
    failed_ = {};
    stats.update_files = stats.total;
    stats.update_bytes = stats.download;
    fetched.clear();
  }

  std::vector<std::string_view> keys;
  keys.reserve(list.white.size());
  for (const FileEntry& entry : list.white) keys.push_back(entry.key);
  FolderBounds bounds(base_path);
  svc.http.sem_downloads().run(keys.size(), [this, &keys, &bounds](std::size_t i, DownloadQueue::Finished finished) {
    process_download(std::string(keys[i]), bounds, std::move(finished));
  });
  // An update cut short records nothing: the next update finishes it.
  if (svc.stop.stop_requested()) return;
  std::vector<std::pair<std::string, FileStamp>> fetched_now;
  {
    std::lock_guard g(lock);
    fetched_now = std::move(fetched);
    fetched.clear();
  }
  // Cancelled or not, the files that arrived are whole.
  remember_fetched(base_path, list.white, fetched_now);

  if (job_cancel_.stop_requested()) {
    std::lock_guard g(lock);
    // The files left: those not fetched, and those that failed.
    status = {StatusCode::Cancelled, cancelled_text(stats.total + stats.errors), ""};
    stats.missing = stats.changed = stats.total = stats.download = stats.errors = 0;
    stats.update_files = stats.update_bytes = 0;
    received.store(0, std::memory_order_relaxed);
    updating = false;
    checked = false;
    return;
  }

  const std::string version = maps.remote["version"];
  maps.local["version"] = version;
  {
    // The final status and the idle counters change in one step for the window.
    std::lock_guard g(lock);
    conf.local.version = version;
    if (stats.errors <= 0) {
      status = {StatusCode::Updated, "All files successfully updated or repaired", ""};
    } else {
      status = {StatusCode::UpdateErrors, "Errors while downloading files, check log",
                "Look into <X-Plane>/quillmarten_updater_log.txt for more details about errors. Your addon amy be "
                "unusable until fully upgraded."};
    }
    stats.missing = stats.changed = stats.total = stats.download = stats.errors = 0;
    stats.update_files = stats.update_bytes = 0;
    received.store(0, std::memory_order_relaxed);
    updating = false;
    // The whitelist still holds what was just fetched: the next update must check first.
    checked = false;
  }

  for (const char* key : {"name", "version", "zone", "module"}) maps.local[key] = maps.remote[key];
  WriteMap(file.local, maps.local);
}

void Addon::process_download(const std::string& fileName, FolderBounds& bounds, DownloadQueue::Finished finished) {
  auto task = std::make_shared<DownloadTask>(*this, fileName, std::move(finished));
  if (stopping()) return;

  // Values apart, so that nothing is formed per file while the log is not verbose.
  LogDebug("Downloading", fileName, "from", base_url, "to", base_path);
  std::optional<std::string> target = remote_key_path(base_path, fileName);
  if (!target) {
    // The check never leaves such a key in the whitelist; count it as failed all the same.
    file_failed(fileName, "not a valid file name");
    decTotal(fileName);
    return;
  }
  // Checked before the download makes any folder on the way.
  if (!bounds.parent_stays_inside(*target)) {
    LogInfo("Error downloading " + *target, "it lies outside the addon folder");
    file_failed(fileName, "it lies outside the addon folder");
    decTotal(fileName);
    return;
  }
  task->target = std::move(*target);
  task->url = base_url + key_url_path(fileName);
  const ListedFile& listed = list.white.at(fileName);
  if (listed.crc >= 0 && listed.crc <= max_crc) task->expected_crc = static_cast<std::uint32_t>(listed.crc);
  if (listed.size_listed && listed.size >= 0) task->expected_size = static_cast<std::uint64_t>(listed.size);
  fetch_attempt(std::move(task), false);
}
