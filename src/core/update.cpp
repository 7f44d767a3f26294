// The update: delete what the repository blacklists, fetch what the check left to fetch,
// and record the repository's version.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/addon.h"
#include "core/checksum.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/remote.h"
#include "core/session_log.h"
#include "core/startup.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t max_crc = 4294967295;

std::string progress_text(std::int64_t total, std::int64_t download) {
  return "Updating: " + std::to_string(total) + " files remaining for " + NiceSize(download);
}

// Removing through a symbolic link that leads out of the add-on would delete the user's
// other files, so the entry's folder, links resolved, must lie in the resolved add-on.
bool parent_stays_inside(const std::string& base_path, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(base_path, ec);
  if (ec) return false;
  const fs::path parent = fs::weakly_canonical(parent_path(path), ec);
  if (ec) return false;
  return parent == root || is_inside(root.string(), parent.string());
}

void remove_blacklisted(const std::string& base_path, const std::string& entry) {
  if (entry.empty()) return;
  const std::optional<std::string> path = remote_key_path(base_path, entry);
  if (!path) return;
  std::error_code ec;
  // A link is judged by itself, not by what it points to: a stale link is removed too.
  if (!fs::exists(fs::symlink_status(*path, ec))) return;
  if (!parent_stays_inside(base_path, *path)) {
    LogInfo("Error removing " + *path, "it lies outside the addon folder");
    return;
  }
  LogDebug("Blacklist delete : " + *path);
  // A file, or a folder only when it is empty.
  if (!fs::remove(*path, ec) && ec) LogInfo("Error removing " + *path, ec.message());
}

// Download tasks of one update, run on threads that are kept for the next task: starting
// and ending a thread per file cost a quarter of an update's time when most files are
// small. A task holds a download slot while it is queued or runs, so the crew needs about
// one thread per slot; they are all joined when the update ends.
class DownloadCrew {
 public:
  // A thread that has just given its slot back is not yet counted idle; without the
  // bound, the next task would start another thread each time that race is lost.
  explicit DownloadCrew(std::int64_t max_threads)
      : max_threads_(static_cast<std::size_t>(std::max<std::int64_t>(max_threads, 1))) {}

  ~DownloadCrew() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Throws std::system_error when a thread is needed and none can be had; the task is
  // then not queued.
  void start(std::function<void()> body) {
    std::lock_guard g(m_);
    queue_.push_back(std::move(body));
    if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
      cv_.notify_one();
      return;
    }
    try {
      threads_.emplace_back([this] { work(); });
    } catch (...) {
      queue_.pop_back();
      throw;
    }
  }

 private:
  void work() {
    std::unique_lock g(m_);
    for (;;) {
      ++idle_;
      cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, and nothing left to run
      std::function<void()> body = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      body();
      g.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  const std::size_t max_threads_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

}  // namespace

void Addon::process_update() {
  for (const std::string& entry : list.black) remove_blacklisted(base_path, entry);

  {
    std::lock_guard g(lock);
    status = {colornames::PEACHPUFF, progress_text(stats.total, stats.download), ""};
    updating = true;
    stats.errors = 0;
    stats.update_files = stats.total;
    stats.update_bytes = stats.download;
  }

  WaitGroup wgdl;
  {
    DownloadCrew crew(sem_downloads()->capacity());
    for (const auto& [key, value] : list.white) {
      // The slot is taken before the task exists and given back to the same semaphore,
      // even if the limit is replaced meanwhile.
      std::shared_ptr<Slots> slots = sem_downloads();
      slots->acquire();
      wgdl.add(1);
      auto task = [this, key = key, &wgdl, slots] {
        process_download(key, wgdl);
        slots->release();
      };
      try {
        crew.start(task);
      } catch (const std::system_error& e) {
        // No thread to be had: fetch this file on the updating task instead.
        LogInfo("Error starting download task", key, e.what());
        task();
      }
    }
    wgdl.wait();
  }

  const std::string version = maps.remote["version"];
  maps.local["version"] = version;
  {
    // The final status and the idle counters change in one step for the window.
    std::lock_guard g(lock);
    conf.local.version = version;
    if (stats.errors <= 0) {
      status = {colornames::FLASHGREEN, "All files successfully updated or repaired", ""};
    } else {
      status = {colornames::YELLOW, "Errors while downloading files, check log",
                "Look into <X-Plane>/quillmarten_updater_log.txt for more details about errors. Your addon amy be "
                "unusable until fully upgraded."};
    }
    stats.missing = stats.changed = stats.total = stats.download = stats.errors = 0;
    stats.update_files = stats.update_bytes = 0;
    updating = false;
    // The whitelist still holds what was just fetched: the next update must check first.
    checked = false;
  }

  for (const char* key : {"name", "version", "zone", "module"}) maps.local[key] = maps.remote[key];
  WriteMap(file.local, maps.local);
}

void Addon::process_download(const std::string& fileName, WaitGroup& wg) {
  DoneOnExit done(wg);

  LogDebug("Downloading " + fileName + " from " + base_url + " to " + base_path);
  const std::string url = base_url + fileName;
  const std::optional<std::string> target = remote_key_path(base_path, fileName);
  if (!target) {
    // The check never leaves such a key in the whitelist; count it as failed all the same.
    incErrors();
    decTotal(fileName);
    return;
  }
  // A listed checksum is verified as the file streams in, so a damaged transfer never
  // replaces the file on disk.
  std::optional<std::uint32_t> expected;
  const std::int64_t rcrc = list.white.at(fileName);
  if (rcrc >= 0 && rcrc <= max_crc) expected = static_cast<std::uint32_t>(rcrc);

  Error e = DownloadToFile(*target, url, expected);
  if (e) {
    LogInfo("Error downloading " + *target, url, e);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    LogInfo("Retrying " + fileName + " from " + base_url + " to " + base_path);
    e = DownloadToFile(*target, url, expected);
    if (e) {
      LogInfo("Error downloading " + *target, url, e);
      incErrors();
    }
  }
  decTotal(fileName);
}
