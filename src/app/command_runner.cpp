#include "app/command_runner.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>

#include "app/addon_selection.h"
#include "app/command_line.h"
#include "app/command_report.h"
#include "app/instance_lock.h"
#include "app/interrupt_watch.h"
#include "app/root_search.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"
#include "session/session.h"

namespace {

constexpr int usage_error = 2;

int refuse_usage(const std::string& why) {
  std::cerr << "updater: " << why << "\nTry 'updater --help' for more information." << std::endl;
  return usage_error;
}

// Wakes the command line whenever a job ends (the job count changes after the add-on is
// given back) or the user interrupts.
class JobWatch final : public JobEvents {
 public:
  struct Moment {
    std::uint64_t changes = 0;
    bool interrupted = false;
  };

  void jobs_changed(int, bool) override { changed(false); }
  void downloads_changed(int) override {}
  void addon_job_done() override {}
  void interrupt() { changed(true); }

  Moment now() const {
    std::lock_guard g(m_);
    return now_;
  }
  // Returns once something changed after `seen`.
  void wait_past(const Moment& seen) const {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return now_.changes != seen.changes; });
  }

 private:
  void changed(bool interrupt) {
    std::lock_guard g(m_);
    ++now_.changes;
    now_.interrupted = now_.interrupted || interrupt;
    cv_.notify_all();
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Moment now_;
};

void start_jobs(Session& session, Command command, const AddonList& addons) {
  switch (command) {
    case Command::Check: session.check_all(addons); break;
    case Command::Verify: session.verify_all(addons); break;
    case Command::Update: session.update_all(addons); break;
    default: break;
  }
}

// Starts the command's job on every add-on the user has not locked and reports each one
// as it ends; Ctrl-C cancels the jobs under way, which then end as a cancel leaves them.
void run_jobs(Session& session, Command command, const AddonList& addons, CommandReport& report) {
  auto watch = std::make_shared<JobWatch>();
  session.set_job_events(watch);
  InterruptWatch interrupts([watch] { watch->interrupt(); });

  AddonList pending;
  for (const AddonPtr& a : addons) {
    // The jobs pass these by: their status already says why.
    if (a->view().disabled)
      report.addon_ended(*a);
    else
      pending.push_back(a);
  }
  start_jobs(session, command, pending);

  bool cancelled = false;
  while (true) {
    // Taken before the look, so that a job ending during it wakes the wait below.
    const JobWatch::Moment seen = watch->now();
    if (seen.interrupted && !cancelled) {
      cancelled = true;
      LogInfo("Command line interrupted: cancelling");
      session.cancel_all();
    }
    std::erase_if(pending, [&](const AddonPtr& a) {
      if (a->claimed()) return false;
      report.addon_ended(*a);
      return true;
    });
    if (pending.empty()) break;
    watch->wait_past(seen);
  }
  session.wait_for_jobs();
  session.set_job_events(nullptr);
}

std::string joined(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) text += (i > 1 ? " " : "") + std::string(argv[i]);
  return text;
}

}  // namespace

int run_command_line(int argc, char** argv) {
  const ParsedCommandLine parsed = parse_command_line({argv + 1, argv + argc});
  if (!parsed.error.empty()) return refuse_usage(parsed.error);
  const CommandLine& line = parsed.line;
  if (line.command == Command::Help) {
    std::cout << usage_text();
    return 0;
  }

  // Standard output is the script's: what the search has to say goes to standard error.
  visit_developer_home(std::cerr);
  if (!inside_XP(program_path(argv[0]), std::cerr)) {
    std::cerr << "X-Plane installation not found here " << working_directory() << std::endl;
    return 1;
  }
  const std::string root = working_directory();
  const InstanceLock instance(root);
  if (instance.held_elsewhere()) {
    std::cerr << "QuillMarten Updater is already running in this folder" << std::endl;
    return 1;
  }

  Session session(root);
  // The session's threads run: libcurl loads beside the search for the add-ons.
  if (line.command != Command::List) session.http().start_now();
  if (Error err = session.get_ready()) {
    std::cerr << local_timestamp() << ' ' << err.text() << std::endl;
    return 1;
  }
  instance.log_failure();
  LogInfo("Command line: " + joined(argc, argv));

  const AddonSelection selection = select_addons(*session.list_filtered(), line.addons, root);
  if (!selection.errors.empty()) {
    for (const std::string& e : selection.errors) LogInfo("Command line refused:", e);
    std::string why;
    for (const std::string& e : selection.errors) why += (why.empty() ? "" : "\nupdater: ") + e;
    return refuse_usage(why);
  }

  CommandReport report(std::cout, line, root);
  if (line.command == Command::List) {
    for (const AddonPtr& a : selection.addons) report.addon_listed(*a);
  } else {
    run_jobs(session, line.command, selection.addons, report);
  }
  report.summary();
  LogInfo("QuillMarten Updater exiting from command line session");
  return report.all_succeeded() ? 0 : 1;
}
