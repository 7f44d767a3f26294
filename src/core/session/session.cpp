#include "session/session.h"

#include <thread>

#include "base/files.h"
#include "base/paths.h"
#include "base/textfiles.h"

namespace {

// Names of the build's system and processor on the "Running" line. Builds for other
// systems or processors say so with names of the same family.
#if defined(_WIN32)
constexpr const char* os_name = "windows";
#elif defined(__APPLE__)
constexpr const char* os_name = "darwin";
#elif defined(__linux__)
constexpr const char* os_name = "linux";
#elif defined(__FreeBSD__)
constexpr const char* os_name = "freebsd";
#else
constexpr const char* os_name = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* arch_name = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* arch_name = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr const char* arch_name = "386";
#else
constexpr const char* arch_name = "unknown";
#endif

// Threads that read and checksum files for every check together: the cores, but no more
// than four, so that however many checks run, the disk sees a handful of readers.
unsigned reading_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// Threads that run the jobs' steps: short bursts of work between two waits (a
// configuration read or written, a file put in place), so two keep any number of jobs going.
constexpr unsigned step_threads = 2;

// The download limit before the preferences are read: the preferences' default.
constexpr int default_downloads = 16;

}  // namespace

Session::Session(const std::string& root)
    : xp_path_(clean_path(root)),
      addons_(std::make_shared<const AddonList>()),
      filtered_(std::make_shared<const AddonList>()),
      http_([this](int n_down) {
        if (auto e = job_events()) e->downloads_changed(n_down);
      }, default_downloads),
      readers_(reading_threads()),
      steps_(step_threads) {}

Session::~Session() { stop(); }

Error Session::get_ready() {
  if (Error e = log_.open(join_path(xp_path_, session_log_name))) return e;
  log_.install();

  LogInfo("-------------------------------");
  LogInfo("New QuillMarten Updater session");
  LogInfo("Running", os_name, arch_name);
  LogInfo("Working directory", working_directory());

  load_config();
  http_.set_download_limit(static_cast<int>(conf.Downloads));
  set_speed_limit(conf.SpeedLimit);
  text_size_ = conf.TextSize;
  build_addons_list();
  return {};
}

std::string Session::preferences_path() const {
  return join_path(xp_path_, "Output/preferences/quillmarten_updater_go.json");
}

void Session::load_config() {
  conf.Startup = 0;
  set_verbose(false);
  conf.TextSize = 16;
  conf.Downloads = 16;
  conf.SpeedLimit = 0;
  const std::string fileconfig = preferences_path();
  LogInfo(conf);
  {
    std::lock_guard g(persist_lock_);
    if (Error e = persist::Load(fileconfig, conf)) LogInfo("Error persist.Load", fileconfig, e);
  }
  log_.set_verbose(conf.Verbose);
  LogInfo(conf);
  conf.Startup = Clamp<std::int64_t>(0, conf.Startup, 2);
  conf.TextSize = Clamp<float>(10, conf.TextSize, 40);
  conf.Downloads = Clamp<std::int64_t>(1, conf.Downloads, 32);
  conf.SpeedLimit = Clamp<double>(0, conf.SpeedLimit, max_speed_limit);
  LogInfo("Reading config: Startup/Verbose/Size/Downloads", conf.Startup, conf.Verbose.load(), conf.TextSize,
          conf.Downloads);
}

void Session::save_config() {
  const std::string fileconfig = preferences_path();
  {
    std::lock_guard g(persist_lock_);
    if (Error e = persist::Save(fileconfig, conf)) LogInfo("Error persist.Save", fileconfig, e);
  }
  LogInfo("Saving config: Startup/Verbose/Size/Downloads", conf.Startup, conf.Verbose.load(), conf.TextSize,
          conf.Downloads);
}

void Session::set_verbose(bool on) {
  conf.Verbose = on;
  log_.set_verbose(on);
}

Error Session::set_download_limit(std::int64_t downloads) {
  // Under the job lock: no job can start between the test and the change.
  std::lock_guard g(m_busy_);
  if (n_busy_ > 0) return Error("the download limit cannot change while jobs run");
  conf.Downloads = downloads;
  http_.set_download_limit(static_cast<int>(downloads));
  return {};
}

void Session::set_speed_limit(double mib_per_second) {
  conf.SpeedLimit = Clamp<double>(0, mib_per_second, max_speed_limit);
  http_.set_speed_limit(static_cast<std::int64_t>(conf.SpeedLimit * 1024 * 1024));
}

void Session::build_addons_list() {
  change_directory(xp_path_);  // a failure shows in the next line and in the read errors
  LogInfo("Base directory for build_addons_list()", working_directory());
  auto all = std::make_shared<const AddonList>(find_addons(services(), xp_path_));
  {
    std::lock_guard g(lists_mutex_);
    addons_ = std::move(all);
  }
  build_filtered_list();
}

void Session::build_filtered_list() {
  auto shown = std::make_shared<const AddonList>(filter_addons(*list_addons(), filter_));
  std::lock_guard g(lists_mutex_);
  filtered_ = std::move(shown);
}

AddonListPtr Session::list_addons() const {
  std::lock_guard g(lists_mutex_);
  return addons_;
}

AddonListPtr Session::list_filtered() const {
  std::lock_guard g(lists_mutex_);
  return filtered_;
}

void Session::set_filter(const KindFilter& filter) {
  filter_ = filter;
  build_filtered_list();
}

void Session::set_job_events(std::shared_ptr<JobEvents> events) {
  std::lock_guard g(events_mutex_);
  events_ = std::move(events);
}

std::shared_ptr<JobEvents> Session::job_events() const {
  std::lock_guard g(events_mutex_);
  return events_;
}
