// Runs the updater's engine headless on an X-Plane folder, the way the program starts (a
// session on the folder, made ready: log, preferences, download limit, discovery), then a
// check or an update of every shown add-on through the job starters, waiting until all
// jobs are done. "check" is the full check that reads every byte (Verify all files),
// "quick" the check that trusts the check cache for files unchanged since, "undo" the undo
// of each add-on's last update.
//
// Usage: bench_driver [--watch] [--cut-at BYTES] check|quick|update|undo <X-Plane folder> <number of add-ons expected> [slots]
// `slots` sets the download limit instead of the preferences' value. --cut-at cancels the
// update once its add-ons have received BYTES together, as a user's cancel would: the run
// then must end "Update cancelled" with what arrived kept.
// Prints each add-on's final status, the seconds from the start of the jobs to their end
// ("<mode>_seconds: S") and the peak resident memory; exits 1 when an add-on
// does not end in the state the run should leave it in.
// --watch also prints the most threads the process had at once from the start of the
// jobs to their end ("peak_threads: N") and the most TCP connections it had open at once to
// one host ("peak_conns_per_host: N (ip:port)"), counted from the inside (process_watch.h)
// since only the driver knows when the jobs start and end.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "process_watch.h"
#include "session/session.h"

int main(int argc, char** argv) {
  const bool watch = argc > 1 && std::string(argv[1]) == "--watch";
  if (watch) {
    --argc;
    ++argv;
  }
  std::optional<std::int64_t> cut_at;
  if (argc > 2 && std::string(argv[1]) == "--cut-at") {
    cut_at = std::stoll(argv[2]);
    argc -= 2;
    argv += 2;
  }
  const std::string mode = argc == 4 || argc == 5 ? argv[1] : "";
  if (mode != "check" && mode != "quick" && mode != "update" && mode != "undo") {
    std::cerr << "usage: bench_driver [--watch] [--cut-at BYTES] check|quick|update|undo <X-Plane folder> <add-ons expected> [slots]\n";
    return 2;
  }
  if (::chdir(argv[2]) != 0) {
    std::cerr << "bench_driver: " << argv[2] << ": " << std::strerror(errno) << '\n';
    return 1;
  }
  Session session(working_directory());
  if (Error e = session.get_ready()) {
    std::cerr << "bench_driver: " << e.text() << '\n';
    return 1;
  }

  if (argc == 5) {
    if (Error e = session.set_download_limit(std::stoll(argv[4]))) {
      std::cerr << "bench_driver: " << e.text() << '\n';
      return 1;
    }
  }

  const AddonListPtr addons = session.list_filtered();
  if (addons->size() != std::stoul(argv[3])) {
    std::cerr << "bench_driver: found " << addons->size() << " add-ons, expected " << argv[3] << '\n';
    return 1;
  }
  std::optional<ProcessWatch> watcher;
  if (watch) watcher.emplace();
  const auto start = std::chrono::steady_clock::now();
  if (mode == "check")
    session.verify_all(*addons);
  else if (mode == "quick")
    session.check_all(*addons);
  else if (mode == "update")
    session.update_all(*addons);
  else
    for (const AddonPtr& a : *addons) session.undo_one(a);
  if (cut_at) {
    const auto received = [&addons] {
      std::int64_t sum = 0;
      for (const AddonPtr& a : *addons) sum += a->received.load(std::memory_order_relaxed);
      return sum;
    };
    while (received() < *cut_at && session.jobs_running() > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (const AddonPtr& a : *addons) session.cancel(a);
  }
  session.wait_for_jobs();
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (watcher) watcher->stop();

  const std::string expected = cut_at             ? "Update cancelled: "
                               : mode == "update" ? "All files successfully updated or repaired"
                               : mode == "undo"   ? "Undone: back to version "
                                                  : "All files are up to date";
  bool ok = true;
  for (const AddonPtr& a : *addons) {
    const AddonView v = a->view();
    std::cout << "bench_driver: " << v.name << ": " << v.status.txt << '\n';
    // A cancel's status ends with what is left, an undo's with the version it went back to.
    ok = ok && (cut_at || mode == "undo" ? v.status.txt.starts_with(expected) : v.status.txt == expected);
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::cout << mode << "_seconds: " << seconds.count() << '\n';
  std::cout << "peak_rss_kib: " << ru.ru_maxrss << '\n';
  if (watcher) {
    std::cout << "peak_threads: " << watcher->peak_threads() << '\n';
    std::cout << "peak_conns_per_host: " << watcher->peak_conns_per_host() << " (" << watcher->busiest_host() << ")\n";
  }
  std::cout << std::flush;
  return ok ? 0 : 1;
}
