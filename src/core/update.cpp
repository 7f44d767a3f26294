// The update: delete what the repository blacklists, fetch what the check left to fetch,
// and record the repository's version.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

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

}  // namespace

// What the download tasks of one update share: the whitelist keys that no task has taken
// yet, the download slots they hold, and the completion counter that the update waits
// on. The updating task takes keys while it gets download slots; a task that ends takes
// the next key itself and hands its slot on to it. A large update thus runs on the
// transfer threads without a thread hand-off per file. Slots go back to the semaphore as
// the keys run out, or at once while another update waits for its first slot: a small
// add-on never waits for a large one to finish.
class DownloadRun {
 public:
  DownloadRun(const NumberMap& keys, std::shared_ptr<Slots> slots)
      : slots(std::move(slots)), next_(keys.begin()), end_(keys.end()) {}

  // Null once every key has been taken. Taking the last one tells the updating task,
  // which may be waiting for a slot, that it needs no more.
  const std::string* next_key() {
    const std::string* key;
    {
      std::lock_guard g(m_);
      if (next_ == end_) return nullptr;
      key = &(next_++)->first;
      if (next_ != end_) return key;
    }
    slots->wake_waiters();
    return key;
  }
  bool keys_left() {
    std::lock_guard g(m_);
    return next_ != end_;
  }

  // Taken when the update starts: the limit is replaced only while no job runs.
  const std::shared_ptr<Slots> slots;
  std::atomic<int> slots_held{0};
  WaitGroup wgdl;

 private:
  std::mutex m_;
  NumberMap::const_iterator next_;  // the table is only read while the update runs
  const NumberMap::const_iterator end_;
};

namespace {

// One file's download task. It holds a download slot from before it exists until it
// ends; between its steps it lives in the HTTP client's callbacks, not on a thread of its
// own. However it ends, its slot is handed on or given back, and the update hears that
// the task is over.
struct DownloadTask {
  DownloadTask(Addon& addon, std::string key, DownloadRun& run) : addon(addon), key(std::move(key)), run(run) {}
  ~DownloadTask() {
    if (holds_slot) {
      run.slots_held.fetch_sub(1);
      run.slots->release();
    }
    run.wgdl.done();
  }
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  Addon& addon;
  const std::string key;
  std::string target;
  std::string url;
  std::optional<std::uint32_t> expected;  // a listed checksum, verified as the file streams in
  DownloadRun& run;
  bool holds_slot = true;  // false once handed on
};

// The last step of a task: the next key of the update, if any, starts on its slot, unless
// another update waits for its first slot and gets this one. The new task is counted in
// before this one counts itself out, so the update never sees zero in between. Tasks that end at once (a key that cannot be fetched, a stopped client)
// would start each other ever deeper on one stack; the outermost call on a thread starts
// them one after another instead.
void hand_on(DownloadTask& task) {
  if (task.run.slots->starving() > 0) return;
  const std::string* key = task.run.next_key();
  if (!key) return;
  task.run.wgdl.add(1);
  task.holds_slot = false;
  struct Start {
    Addon* addon;
    const std::string* key;
    DownloadRun* run;
  };
  thread_local std::deque<Start>* starting = nullptr;
  const Start next{&task.addon, key, &task.run};
  if (starting) {
    starting->push_back(next);
    return;
  }
  std::deque<Start> queue;
  queue.push_back(next);
  starting = &queue;
  struct Reset {
    ~Reset() { starting = nullptr; }
  } reset;
  while (!queue.empty()) {
    const Start s = queue.front();
    queue.pop_front();
    s.addon->process_download(*s.key, *s.run);
  }
}

// The first attempt, or the second after a pause; every outcome counts the file as done.
void fetch_attempt(std::shared_ptr<DownloadTask> task, bool last) {
  const DownloadTask& t = *task;
  DownloadToFileAsync(t.target, t.url, t.expected, [task = std::move(task), last](Error e) mutable {
    Addon& addon = task->addon;
    if (e) {
      LogInfo("Error downloading " + task->target, task->url, e);
      if (!last) {
        http_run_later(std::chrono::seconds(1), [task = std::move(task)]() mutable {
          LogInfo("Retrying " + task->key + " from " + task->addon.base_url + " to " + task->addon.base_path);
          fetch_attempt(std::move(task), true);
        });
        return;
      }
      addon.incErrors();
    }
    addon.decTotal(task->key);
    hand_on(*task);
  });
}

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

  DownloadRun run(list.white, sem_downloads());
  while (run.slots->acquire(run.slots_held.load() == 0, [&run] { return !run.keys_left(); })) {
    // The slot is taken before the task exists.
    const std::string* key = run.next_key();
    if (!key) {
      run.slots->release();
      break;
    }
    run.slots_held.fetch_add(1);
    run.wgdl.add(1);
    process_download(*key, run);
  }
  run.wgdl.wait();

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

void Addon::process_download(const std::string& fileName, DownloadRun& run) {
  auto task = std::make_shared<DownloadTask>(*this, fileName, run);

  LogDebug("Downloading " + fileName + " from " + base_url + " to " + base_path);
  std::optional<std::string> target = remote_key_path(base_path, fileName);
  if (!target) {
    // The check never leaves such a key in the whitelist; count it as failed all the same.
    incErrors();
    decTotal(fileName);
    hand_on(*task);
    return;
  }
  task->target = std::move(*target);
  task->url = base_url + fileName;
  const std::int64_t rcrc = list.white.at(fileName);
  if (rcrc >= 0 && rcrc <= max_crc) task->expected = static_cast<std::uint32_t>(rcrc);
  fetch_attempt(std::move(task), false);
}
