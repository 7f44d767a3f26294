#pragma once
// One managed add-on: where it lives, what its configuration files say, the lists and
// counters of its last check, and the status the window shows.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "addons/services.h"
#include "addons/status.h"
#include "base/error.h"
#include "base/files.h"
#include "base/sync.h"
#include "base/textfiles.h"
#include "net/download_queue.h"
#include "repository/format.h"
#include "repository/lists.h"

class FolderBounds;

enum addon_type : std::int64_t { Aircraft = 0, Scenery = 1, Plugins = 2 };

// Which of an add-on's optional files may be in its folder. Discovery knows from the
// folder's listing, and spares thousands of add-ons a look for files they do not have;
// everyone else looks.
struct OptionalFiles {
  bool beta = true, ignore = true;
};

struct LocalConf {
  std::string name, module, zone, version;
  bool liveries = false;
  bool disabled = false;
};

struct BetaConf {
  bool installed = false;
  std::string module, zone;
  bool enabled = false;
};

// The files that failed in the last update, with why: the first few, and how many more.
struct FailedFiles {
  static constexpr std::size_t kept = 20;
  struct File {
    std::string path, reason;
  };
  std::vector<File> first;
  std::int64_t more = 0;
  void add(std::string path, std::string reason);
};

// The status of an update the user cancelled: "Update cancelled: 12 files left".
std::string cancelled_text(std::int64_t files_left);

enum class CheckDepth { Quick, Full };

struct Stats {
  std::int64_t missing = 0, changed = 0, total = 0, download = 0, errors = 0;
  // What the running update set out to fetch, so the window can show its progress.
  std::int64_t update_files = 0, update_bytes = 0;
};

// Everything the window shows of an add-on, taken in one piece under the add-on's lock.
struct AddonView {
  addon_type genre = Aircraft;
  std::string base_path;
  std::string name, version;
  bool disabled = false, liveries = false, beta_installed = false, beta_enabled = false;
  bool checked = false, updating = false;
  Status status;
  Stats stats;
  // Body bytes the running update has received so far, inside files as they stream in.
  std::int64_t received = 0;
  // While a check compares files with the lists: files compared of files listed.
  std::int64_t check_done = 0, check_listed = 0;
};

class Addon {
 public:
  explicit Addon(AddonServices services) : svc(services) {}

  // The session's client and readers, which outlive every add-on record they serve.
  const AddonServices svc;
  // Fields below `lock` in the comment are written under `lock` whenever another thread
  // may read them; the job guard (try_claim) keeps a second writer away.
  addon_type genre = Aircraft;
  std::string base_path;
  std::string base_url;
  struct {
    std::string local, beta;
  } file;
  struct {
    LocalConf local;
    BetaConf beta;
  } conf;  // lock
  struct {
    ConfigMap local, beta, remote;
  } maps;
  struct {
    // The whitelist with each file's listed size; after a check only what is to fetch.
    FileList white;
    // What the update deletes: never a whitelisted key.
    Lines black;
    KeySet ignore;
    std::int64_t errors = 0;
  } list;
  // The files the running update has fetched whole and verified, each with its stamp as
  // it was put in place, added on the transfer threads.
  std::vector<std::pair<std::string, FileStamp>> fetched;  // lock
  bool checked = false;   // lock
  bool updating = false;  // lock
  Stats stats;            // lock (stands for the err_lock and tot_lock of the counters)
  Status status;          // lock
  mutable std::mutex lock;
  // Body bytes the running update has received, added piece by piece on the transfer
  // threads; a failed attempt takes its bytes back out. Read by the window's monitor.
  std::atomic<std::int64_t> received{0};
  // The running check's files compared so far of those listed, 0 of 0 outside a check;
  // counted on the reading threads, read by the window's monitor.
  std::atomic<std::int64_t> check_done{0}, check_listed{0};

  // Each job gets a cancel of its own, given out before the job starts (under the job
  // guard); the user's cancel asks the running job to stop. A cancelled check leaves the
  // status as it found it; a cancelled update keeps the files it finished and records no
  // version.
  void begin_job();
  void cancel_job();
  // Whether the running job should stop now: cancelled, or the session ends.
  bool stopping() const { return svc.stop.stop_requested() || job_cancel_.stop_requested(); }
  // The running job's cancel, for its fetches.
  const std::stop_token& job_cancel() const { return job_cancel_; }
  // The files that failed in the last update, taken under the lock.
  FailedFiles failed_files() const;

  // The add-on's record
  Error refresh_addon(OptionalFiles present = {});
  Error MapToLocal();
  Error MapToBeta(bool may_exist = true);
  void load_ignore_list(bool may_exist = true);
  void select_data_source();
  void state(StatusCode code, std::string txt, std::string err);
  void state_miss(const std::string& what, const std::string& thing);
  AddonView view() const;

  // Switches, called on the window's event thread. Each holds the job guard while it
  // works, and is refused (logged, nothing written, an error returned) while a job holds
  // the add-on.
  Error Disable(bool b);
  Error Liveries(bool b);
  Error Beta(bool b);
  Error ToggleBeta();

  // Remote lists
  void load_remote_white(WaitGroup& wg);
  void load_remote_sizes(WaitGroup& wg);
  void load_remote_black(WaitGroup& wg);

  // Check and update. A quick check reads only the files the check cache cannot vouch
  // for; a full one reads every file. Both write the cache afresh.
  void check_for_updates(bool update, CheckDepth depth = CheckDepth::Quick);
  // Counts a file that failed in the update, with why.
  void file_failed(const std::string& path, const std::string& reason);
  // Checks the files against the whitelist; `lists_in` returns once the sizes list and
  // the blacklist, still coming in when the check begins, are in.
  Error process_file_list(bool update, CheckDepth depth, const std::function<void()>& lists_in);
  void decTotal(const std::string& filename);
  void process_update();
  // Starts the download task of one whitelist key on a download slot and returns; the task
  // runs on the HTTP client's threads, and tells `finished` when it has ended. A key whose
  // folder leads out of the add-on (`bounds`, the update's) is not fetched.
  void process_download(const std::string& fileName, FolderBounds& bounds, DownloadQueue::Finished finished);

  // Whether a job or a switch holds the add-on now (see AddonClaim).
  bool claimed() const { return busy_.load(); }

 private:
  friend class AddonClaim;
  void check_and_update(bool update, CheckDepth depth);
  std::atomic<bool> busy_{false};
  std::stop_source cancel_;     // lock
  std::stop_token job_cancel_;  // set by begin_job, read by the job and its downloads
  bool downloads_began_ = false;  // the job's own
  FailedFiles failed_;          // lock
};

// The one guard of an add-on's work: one job at a time per add-on, and no switch while a
// job holds it. Taken on construction when free; given back with the object, or passed on
// to a job that runs elsewhere.
class AddonClaim {
 public:
  explicit AddonClaim(Addon& a) : a_(&a) {
    if (a.busy_.exchange(true)) a_ = nullptr;
  }
  ~AddonClaim() { release(); }
  AddonClaim(AddonClaim&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  AddonClaim& operator=(AddonClaim&&) = delete;
  AddonClaim(const AddonClaim&) = delete;
  AddonClaim& operator=(const AddonClaim&) = delete;

  bool held() const { return a_ != nullptr; }
  void release() {
    if (a_) std::exchange(a_, nullptr)->busy_.store(false);
  }

 private:
  Addon* a_;
};

using AddonPtr = std::shared_ptr<Addon>;

struct NewAddonResult {
  AddonPtr addon;
  Error error;
};
NewAddonResult NewAddon(const AddonServices& services, const std::string& base_path, addon_type genre,
                        OptionalFiles present = {});

// Writes a whole configuration map to `p`; logs "Error writing <p> <error>" on failure.
Error WriteMap(const std::string& p, const ConfigMap& m);

// The record as a log value: "{genre base_path base_url ...}". Takes the add-on's lock,
// so never call it while holding that lock.
std::string log_text(const Addon& a);
