#pragma once
// The session: the one owner of the process's state. It holds the X-Plane root, the
// preferences, the session log, the add-on lists and the kind filters, the jobs and their
// counter, the event sink, the pools and the HTTP client with the download limit. `main`
// builds one and hands it down; every test builds its own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "addons/discovery.h"
#include "base/session_log.h"
#include "base/task_pool.h"
#include "net/http_client.h"
#include "repository/block_index.h"
#include "session/job_events.h"
#include "session/job_scheduler.h"
#include "session/preferences.h"

// The session log's name; it lives in the X-Plane root.
inline constexpr const char* session_log_name = "quillmarten_updater_log.txt";

class Session {
 public:
  // A session on the X-Plane root `root`. Starts the pools and the HTTP client; reads and
  // writes no file until get_ready.
  explicit Session(const std::string& root);
  // Stops first.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The start of a run in the root: opens the session log (a failure is returned for
  // the program to report, and nothing is logged), writes its opening lines, loads the
  // preferences, takes the download limit and the text size from them and finds the
  // add-ons.
  Error get_ready();

  // Ends the session: the log takes no more lines, queued jobs are dropped, transfers end
  // (their temporary files removed), running jobs stop at their next step without
  // recording a version, and every thread is joined. Nothing is written after it.
  void stop();

  // The X-Plane root, cleaned; the working directory of the whole run.
  const std::string& xp_path() const { return xp_path_; }
  SessionLog& log() { return log_; }
  HttpClient& http() { return http_; }
  AddonServices services() { return {http_, readers_, steps_, stop_.get_token(), conf.UndoKept, delta_min_bytes}; }
  // Changed files from this size on are fetched by their changed blocks where the repository
  // indexes them: the size from which it does. Add-ons found afterwards take it.
  std::uint64_t delta_min_bytes = block_index_min_bytes;

  // The preferences. The window's event thread changes them; Verbose and Downloads
  // through the setters below, which also apply them.
  Preferences conf;
  // The base text size of the window, copied from the preferences at the start only.
  float text_size() const { return text_size_; }
  std::string preferences_path() const;
  void load_config();
  void save_config();
  void set_verbose(bool on);
  // Refused while a job runs: an update keeps the limit it started with.
  Error set_download_limit(std::int64_t downloads);
  // MiB a second over all downloads together, 0 for none; applies at once, to running
  // downloads too. A negative limit is taken for none.
  void set_speed_limit(double mib_per_second);

  // All discovered add-ons, and the shown subset: the kinds and names the filter shows,
  // sorted by name. Rebuilt on the event thread, read from any thread.
  void build_addons_list();
  void build_filtered_list();
  AddonListPtr list_addons() const;
  AddonListPtr list_filtered() const;
  const KindFilter& filter() const { return filter_; }
  // Shows or hides a kind, or changes the name search, and rebuilds the shown list.
  void set_filter(const KindFilter& filter);

  // Jobs. Each claims its add-on and is counted in on the caller's thread, so a second
  // press can neither start a second job on the add-on nor slip past the disabled
  // controls. Check and update jobs pass add-ons switched off by their user by.
  // Runs a refresh job for every add-on of the list, one after another, on the calling thread.
  void refresh_all(const AddonList& list);
  // Start a check (update) job for every add-on of the list; return at once. Every job
  // starts at once; none holds a thread while it waits. A check is quick: it trusts the check cache
  // for files unchanged since they were last proved; a verify reads every file and
  // rebuilds the cache.
  void check_all(const AddonList& list);
  void verify_all(const AddonList& list);
  void update_all(const AddonList& list);
  void refresh_one(const AddonPtr& a);
  void check_one(const AddonPtr& a);
  void verify_one(const AddonPtr& a);
  void update_one(const AddonPtr& a);
  // Undoes the add-on's last update, as its page's "Undo last update".
  void undo_one(const AddonPtr& a);
  // Asks the job running on the add-on to stop, logged as the user's; nothing when no job
  // holds it. Returns at once: the job ends within about a second, as its add-on's
  // status then tells.
  void cancel(const AddonPtr& a);
  // The same for every add-on a job holds.
  void cancel_all();
  // Blocks until every job started so far has finished.
  void wait_for_jobs();
  // Every job brackets its work with these; they count the running jobs and report them.
  void JobStarted();
  void JobFinished();

  // The counters, read race-free.
  int jobs_running() const;
  int downloads_running() const { return http_.downloads_running(); }
  // Sums the files still to download over the updating add-ons of list_filtered; the
  // window polls it.
  long long remaining_downloads() const;

  // The receiver of the events (the window, or a recorder in tests); null for none.
  void set_job_events(std::shared_ptr<JobEvents> events);
  std::shared_ptr<JobEvents> job_events() const;

 private:
  enum class JobKind { Refresh, Check, Verify, Update, Undo };
  void start_job(const AddonPtr& a, JobKind kind, bool single);
  static Task<void> run_job(AddonPtr a, JobKind kind);
  // Gives the add-on back, tells the window and counts the job out, in that order.
  void finish_job(AddonClaim& claim, bool single);

  const std::string xp_path_;
  float text_size_ = 16;
  SessionLog log_;

  mutable std::mutex events_mutex_;
  std::shared_ptr<JobEvents> events_;

  mutable std::mutex m_busy_;
  int n_busy_ = 0;

  mutable std::mutex lists_mutex_;
  AddonListPtr addons_;
  AddonListPtr filtered_;
  KindFilter filter_;

  std::mutex persist_lock_;  // one save or load of the preferences file at a time
  std::stop_source stop_;
  HttpClient http_;
  TaskPool readers_;
  TaskPool steps_;
  JobScheduler jobs_{steps_};
};
