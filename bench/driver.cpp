// Runs the updater's engine headless on an X-Plane folder, the way the program starts (a
// session on the folder, made ready: log, preferences, download limit, discovery), then a
// check or an update of every shown add-on through the job starters, waiting until all
// jobs are done. "check" is the full check that reads every byte (Verify all files),
// "quick" the check that trusts the check cache for files unchanged since.
//
// Usage: bench_driver check|quick|update <X-Plane folder> <number of add-ons expected>
// Prints each add-on's final status and the peak resident memory; exits 1 when an add-on
// does not end in the state the run should leave it in.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "base/files.h"
#include "session/session.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (mode != "check" && mode != "quick" && mode != "update") {
    std::cerr << "usage: bench_driver check|quick|update <X-Plane folder> <add-ons expected>\n";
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

  const AddonListPtr addons = session.list_filtered();
  if (addons->size() != std::stoul(argv[3])) {
    std::cerr << "bench_driver: found " << addons->size() << " add-ons, expected " << argv[3] << '\n';
    return 1;
  }
  if (mode == "check")
    session.verify_all(*addons);
  else if (mode == "quick")
    session.check_all(*addons);
  else
    session.update_all(*addons);
  session.wait_for_jobs();

  const std::string expected =
      mode == "update" ? "All files successfully updated or repaired" : "All files are up to date";
  bool ok = true;
  for (const AddonPtr& a : *addons) {
    const AddonView v = a->view();
    std::cout << "bench_driver: " << v.name << ": " << v.status.txt << '\n';
    ok = ok && v.status.txt == expected;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::cout << "peak_rss_kib: " << ru.ru_maxrss << std::endl;
  return ok ? 0 : 1;
}
