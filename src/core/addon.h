#pragma once
// One managed add-on: where it lives, what its configuration files say, the lists and
// counters of its last check, and the status the window shows.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/colornames.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/textfiles.h"

enum addon_type : std::int64_t { Aircraft = 0, Scenery = 1, Plugins = 2 };

inline constexpr const char* local_config_name = "quillmarten_updater.cfg";
inline constexpr const char* beta_config_name = "quillmarten_updater_beta.cfg";
inline constexpr const char* ignore_file_name = "quillmarten_updater_ignore.txt";
inline constexpr const char* whitelist_name = "quillmarten_updater_whitelist.txt";
inline constexpr const char* sizeslist_name = "quillmarten_updater_sizeslist.txt";
inline constexpr const char* blacklist_name = "quillmarten_updater_blacklist.txt";

struct Status {
  Rgba col;
  std::string txt;
  std::string err;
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
};

// The download tasks of one update (update.cpp).
class DownloadRun;

class Addon {
 public:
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
    NumberMap white, sizes;
    Lines black;
    std::unordered_set<std::string> ignore;
    std::int64_t errors = 0;
  } list;
  bool checked = false;   // lock
  bool updating = false;  // lock
  Stats stats;            // lock (stands for the err_lock and tot_lock of the counters)
  Status status;          // lock
  mutable std::mutex lock;

  // The add-on's record
  Error refresh_addon();
  Error MapToLocal();
  Error MapToBeta();
  void load_ignore_list();
  void select_data_source();
  void state(Rgba col, std::string txt, std::string err);
  void state_miss(const std::string& what, const std::string& thing);
  AddonView view() const;

  // Switches, called on the window's event thread. Each holds the job guard while it
  // works, and is refused (logged, nothing written) while a job holds the add-on.
  void Disable(bool b);
  void Liveries(bool b);
  void Beta(bool b);
  void ToggleBeta();

  // Remote lists
  void load_remote_white(WaitGroup& wg);
  void load_remote_sizes(WaitGroup& wg);
  void load_remote_black(WaitGroup& wg);

  // Check and update
  void check_for_updates(bool update);
  Error process_file_list(bool update);
  void incErrors();
  void decTotal(const std::string& filename);
  void process_update();
  // Starts the download task of one whitelist key, on a slot of run's semaphore taken
  // for it, and returns; the task runs on the HTTP client's threads, and hands on or gives
  // back its slot and counts itself out of the run when it ends.
  void process_download(const std::string& fileName, DownloadRun& run);

  // The job guard: one job at a time per add-on, and no switch while a job holds it.
  bool try_claim() { return !busy_.exchange(true); }
  void release_claim() { busy_.store(false); }
  bool claimed() const { return busy_.load(); }

 private:
  std::atomic<bool> busy_{false};
};

using AddonPtr = std::shared_ptr<Addon>;

struct NewAddonResult {
  AddonPtr addon;
  Error error;
};
NewAddonResult NewAddon(const std::string& base_path, addon_type genre);

// Writes a whole configuration map to `p`; logs "Error writing <p> <error>" on failure.
Error WriteMap(const std::string& p, const ConfigMap& m);

// The record as a log value: "{genre base_path base_url ...}". Takes the add-on's lock,
// so never call it while holding that lock.
std::string log_text(const Addon& a);
