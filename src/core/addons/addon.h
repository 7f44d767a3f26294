#pragma once
// One managed add-on: where it lives, what its configuration files say, and the state its
// jobs publish for the window.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "addons/fetch_plan.h"
#include "addons/remote_lists.h"
#include "addons/services.h"
#include "addons/signature.h"
#include "addons/status.h"
#include "addons/undo_record.h"
#include "base/coroutine.h"
#include "base/error.h"
#include "base/files.h"
#include "base/textfiles.h"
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
  // Their sizes together: they are still to fetch.
  std::int64_t bytes = 0;
  void add(std::string path, std::string reason);
};

// The status of an update the user cancelled: "Update cancelled: 12 files left", and when
// partial downloads hold bytes of those files, ", 1.80 GiB kept".
std::string cancelled_text(std::int64_t files_left, std::uint64_t kept_bytes = 0);

// What an update leaves free on the disk beyond the files it fetches: the file system's
// own bookkeeping, the configuration and the check cache written after them.
inline constexpr std::uint64_t room_margin = std::uint64_t{64} << 20;

enum class CheckDepth { Quick, Full };

struct Stats {
  std::int64_t missing = 0, changed = 0, total = 0, download = 0, errors = 0;
  // What the running update set out to fetch, so the window can show its progress: the
  // bytes less what files fetched by their changed blocks found on the disk.
  std::int64_t update_files = 0, update_bytes = 0;
  // What the last update (or the running one) took from the network for its files, against
  // the sizes of the files it set out to fetch: a file fetched by its changed blocks counts
  // its block index and ranges only. Kept once the update has ended, to show the saving.
  std::int64_t fetched_bytes = 0, planned_bytes = 0;
};

// What an update that fetched files by their changed blocks tells after its status: "Fetched
// 41.20 MiB of 2007.04 MiB changed files". Empty when it fetched every file whole.
std::string saving_text(const Stats& stats);

// What the add-on's jobs publish for the window: changed in one piece under the add-on's
// lock, so that a reader never sees a status with another status's counters.
struct AddonState {
  Status status{StatusCode::Local, "Information from local configuration", ""};
  Stats stats;
  // A check left a plan that the next update may carry out without checking again.
  bool checked = false;
  bool updating = false;
  FailedFiles failed;
  // "Unsigned repository", or who signs the repository and until when.
  std::string signing;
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
  std::string signing;
};

class Addon {
 public:
  explicit Addon(AddonServices services) : svc(services) {}

  // The session's client, pools and end, which outlive every add-on record they serve.
  const AddonServices svc;

  // Where the add-on lives: set when the record is made, never changed.
  addon_type genre = Aircraft;
  std::string base_path;
  struct {
    std::string local, beta;
  } file;

  // Its configuration, changed only by the holder of its claim (a job or a switch) and
  // only under `lock`: the holder reads it freely, everyone else under `lock`.
  std::string base_url;
  struct {
    LocalConf local;
    BetaConf beta;
  } conf;
  struct {
    ConfigMap local, beta, remote;
  } maps;
  // The user's ignore list: keys never fetched.
  KeySet ignore;
  mutable std::mutex lock;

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
  // `why`, when known, is told on the line after the explanation.
  void state_miss(const std::string& what, const std::string& thing, const std::string& why = "");
  // Changes the published state in one piece.
  template <class Change>
  void change_state(Change change) {
    std::lock_guard g(lock);
    change(state_);
  }
  AddonView view() const;
  // Files still to fetch while an update runs, else 0.
  std::int64_t files_remaining() const;

  // Switches, called on the window's event thread. Each holds the job guard while it
  // works, and is refused (logged, nothing written, an error returned) while a job holds
  // the add-on.
  Error Disable(bool b);
  Error Liveries(bool b);
  Error Beta(bool b);
  Error ToggleBeta();

  // The repository's lists, fetched from base_url into `lists`. The whitelist is required;
  // the sizes fill in its entries (read after it); the blacklist may be missing.
  Task<void> load_remote_white(RemoteLists& lists);
  // The whitelist from `url` into lists.white, or, when it cannot be had, `failed` with
  // lists.white as it was; nothing else is changed.
  Task<void> fetch_remote_white(RemoteLists& lists, std::string url, Error& failed);
  // Tells that the whitelist from `url` could not be had: the add-on is off for this
  // session, and its status says why.
  void whitelist_missing(RemoteLists& lists, const std::string& url, const Error& e);
  Task<void> load_remote_sizes(RemoteLists& lists);
  Task<void> load_remote_black(RemoteLists& lists);

  // The job of a check, and of an update when `update` is set: checks the add-on (or,
  // right after a check, takes that check's plan) and carries the plan out. A quick check
  // reads only the files the check cache cannot vouch for; a full one reads every file.
  // Both write the cache afresh.
  Task<void> check_job(bool update, CheckDepth depth = CheckDepth::Quick);
  // The same, blocking until it has ended: for callers that have a thread to spare.
  void check_for_updates(bool update, CheckDepth depth = CheckDepth::Quick);
  // Compares the add-on with its repository; the plan when the check got through, with
  // the status telling what it found, else nothing, with the status telling why.
  Task<std::optional<FetchPlan>> check(CheckDepth depth);
  // Carries a plan out: deletes what it deletes, fetches what it fetches, and records the
  // version when the update was not cancelled.
  Task<void> process_update(FetchPlan plan);
  // Counts a file that failed in the update, with why.
  void file_failed(const std::string& path, const std::string& reason);
  // Adds bytes a file of the running update took from the network.
  void count_fetched(std::uint64_t bytes);

  // Undo (undo.cpp). The job of an undo of the last update: puts back every file it
  // replaced or deleted, removes the files it added and records the version before it
  // again, without the network.
  Task<void> undo_job();
  // The add-on's updates as its page shows them, and whether one can be undone.
  UndoSummary undo_summary() const;
  // For tests: the next undo stops as if the program were killed once this many files are
  // back, writing nothing more.
  std::optional<std::size_t> undo_stops_after;

  // The plan the last check left for the next update, null when there is none. The
  // claim holder's: read it only while no job holds the add-on.
  const FetchPlan* checked_plan() const { return plan_ ? &*plan_ : nullptr; }

  // Whether a job or a switch holds the add-on now (see AddonClaim).
  bool claimed() const { return busy_.load(); }

  // Body bytes the running update has received, added piece by piece on the transfer
  // thread; a failed attempt takes its bytes back out. Read by the window's monitor.
  std::atomic<std::int64_t> received{0};
  // The running check's files compared so far of those listed, 0 of 0 outside a check;
  // counted on the reading threads, read by the window's monitor.
  std::atomic<std::int64_t> check_done{0}, check_listed{0};

 private:
  friend class AddonClaim;
  friend std::string log_text(const Addon& a);
  // Starts removing a dead run's temporary files on the reading pool; set once done, with
  // the partial downloads it kept in swept_partials_.
  Signal start_sweep();
  Task<void> sweep_temporaries();
  Task<std::optional<FetchPlan>> compare_with_repository(const Signal& swept, CheckDepth depth);
  // The repository's configuration, fetched and checked into `remote` (through `copy`, put
  // in place at once unless the repository is signed), a move of the repository followed
  // (`new_address`: base_url changed with it); false, with the status telling why, when
  // the check cannot go on: not fetched, refused, incomplete or locked.
  // `manifest` is the signed repository's, set in once `manifest_in` is.
  Task<bool> take_remote_config(const Signal& swept, KeptCopy& copy, ConfigMap& remote, ManifestFetch& manifest,
                                const Signal& manifest_in, SignedCheck& signed_check, bool& new_address);
  Task<void> load_other_lists(RemoteLists& lists);
  // The sizes list and the blacklist into `lists`; for a signed repository, every list then
  // compared with its manifest (`refused` when one differs, with the status telling why) and
  // the copies of what it signed kept.
  Task<void> take_other_lists(RemoteLists& lists, const SignedCheck& signed_check, KeptCopy& config_copy,
                              std::atomic<bool>& refused);
  // Compares the listed files with the disk into `plan`; `lists_in` is set once
  // take_other_lists, still running when it begins, has ended. Nothing is told or recorded
  // of lists it `refused`, which also ends the reading.
  Task<Error> process_file_list(RemoteLists& lists, const Signal& lists_in, const std::atomic<bool>& refused,
                                CheckDepth depth, FetchPlan& plan);
  struct Fetched;
  // Reads the add-on's undo records again for undo_summary.
  void load_undo_summary();
  enum class UndoEnd { Done, Failed, Stopped };
  UndoEnd undo_changes(UndoRecord& r, FolderBounds& bounds);
  // Before an update: an undo cut short is finished first. False, with the status telling
  // why, when it cannot be.
  Task<bool> finish_interrupted_undo();
  // Ends the update with `status`, its counters back to idle but for what is left to fetch
  // (none when `nothing_left`); under `lock`.
  void end_update(Status status, bool nothing_left);
  // The add-on folder was moved, deleted or replaced while the update ran.
  void folder_gone();
  // Whether the add-on's disk has room for what the plan fetches (less what partials hold,
  // plus room_margin); when not, the status says so.
  bool room_for(const FetchPlan& plan, FolderBounds& bounds);
  Task<void> fetch_one(const FetchPlan& plan, std::size_t index, FolderBounds& bounds, Fetched& fetched);
  // One planned file has ended: `arrived` whole, or failed.
  void decTotal(const FetchPlan::File& file, bool arrived);

  // Signed repositories (signature.cpp). The pinned key's text, when there is one.
  std::optional<std::string> pinned_key() const;
  void describe_signing();
  // The manifest and its signature from the repository at `from`, both at once, into `out`.
  Task<void> fetch_manifest(std::string from, ManifestFetch& out);
  // With a pinned key: checks the manifest fetched against the key, the clock, the
  // sequence accepted before and the configuration; false, with the status telling why,
  // when it is refused. Without one: true at once.
  bool accept_manifest(ManifestFetch& fetched, const Lines& config_lines, const ConfigMap& remote, SignedCheck& out);
  // Whether the lists are those the manifest signed, once they are all in.
  bool lists_match_manifest(const SignedCheck& c, const RemoteLists& lists);
  // The check got through: the plan carries the manifest, and the sequence (and a new key)
  // are recorded.
  void record_manifest(const SignedCheck& c, FetchPlan& plan);

  std::atomic<bool> busy_{false};
  std::stop_source cancel_;     // lock
  std::stop_token job_cancel_;  // set by begin_job, read by the job and its downloads
  bool downloads_began_ = false;  // the job's own
  AddonState state_;            // lock
  UndoSummary undo_;            // lock
  // The last check's plan, for an update that follows it: the claim holder's alone.
  std::optional<FetchPlan> plan_;
  // The partial downloads the last sweep kept: the job's own.
  std::vector<std::string> swept_partials_;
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
