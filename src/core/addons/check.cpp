// The update check: compare the add-on on disk with its repository, file by file.
#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>
#include <vector>

#include "addons/addon.h"
#include "addons/check_cache.h"
#include "addons/partials.h"
#include "addons/remote_config.h"
#include "base/checksum.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"
#include "net/http.h"
#include "net/kept_copy.h"
#include "repository/keys.h"

namespace {

const std::string repair_advice = "Recommended action: do an upgrade/repair.";

// Files compared per round: what a round holds per file beside the whitelist stays small
// however long the list is, and a round is long enough to keep every reader busy.
constexpr std::size_t files_per_round = 65536;

bool is_livery(std::string_view key) {
  constexpr std::string_view prefix = "liveries";
  if (key.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), key.begin(),
                    [](char p, char k) { return p == std::tolower(static_cast<unsigned char>(k)); });
}

std::string value_of(const ConfigMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// One listed file as the check finds it on disk. Blocked: the disk cannot hold it where it
// is listed (its name refused, a folder in its place, a file in place of one of its
// folders), so it can neither be read nor fetched; it fails alone, and nothing of the
// user's is removed to make room for it.
enum class Outcome { Same, Missing, Changed, Unreadable, Blocked };
struct FileCheck {
  FileEntry* entry;  // its whitelist entry: key, expected CRC and size
  // Its full path when the key is not plain; a plain key is opened below the add-on's
  // open folder, and its full path formed only when something is to be told about it.
  std::string path = {};
  Outcome outcome = Outcome::Same;
  Error error = {};
  // Looked up in the check cache, as its cache_key, and what the cache said of it.
  bool looked_up = false;
  std::uint64_t cache_key = 0;
  CheckCacheReader::Found found = CheckCacheReader::Found::None;
  // The cache's record for the CRC-32 listed, until the file is found to differ from it:
  // vouched for when it still holds, and not read.
  bool candidate = false;
  bool cached = false;
  // The record's stamp and CRC-32; once the file was read, its stamp as it was opened and
  // the CRC-32 found.
  std::optional<FileStamp> stamp = {};
  std::uint32_t crc = 0;
};

// The add-on folder, open for the files below it; no_file when it is not: every file is
// then opened by its full path.
class CheckedFolder {
 public:
  explicit CheckedFolder(const std::string& path) : path_(path) {
    if (is_plain_folder(path) && open_folder(path, fd_)) fd_ = no_file;
  }
  ~CheckedFolder() { close_file(fd_); }
  CheckedFolder(const CheckedFolder&) = delete;
  CheckedFolder& operator=(const CheckedFolder&) = delete;

  bool is_open() const { return fd_ != no_file; }
  FileHandle fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The file's full path, formed in a buffer each thread keeps, so that no file costs an
  // allocation for it; valid until the thread's next call.
  const std::string& path_for(const FileCheck& f) const {
    if (!f.path.empty()) return f.path;
    thread_local std::string name;
    name.assign(path_);
    name += '/';
    name += f.entry->key;
    return name;
  }
  // A plain key as a name below the open folder, in a buffer each reader keeps; valid
  // until the thread's next call.
  static const std::string& relative_name(const FileCheck& f) {
    thread_local std::string name;
    name.assign(f.entry->key);
    return name;
  }
  // The file's stamp as it is now, looked up below the open folder when it can be.
  std::optional<FileStamp> stamp_of(const FileCheck& f) const {
    return f.path.empty() ? file_stamp_below(fd_, path_, relative_name(f)) : file_stamp(f.path);
  }

 private:
  const std::string& path_;
  FileHandle fd_ = no_file;
};

// Reads one file and compares it with its whitelist value; returns false when the file
// cannot be read, which ends the check. `path` is the file's full path, for what is told
// of it; `stamp_it`: take the file's stamp for the cache.
bool compare_with_disk(const CheckedFolder& folder, FileCheck& f, const std::string& path, bool stamp_it) {
  const bool below = f.path.empty();
  // Opening first spares a second lookup of the path for every file that is there
  // (about 7% of a check's time); only a failed open asks whether anything is there.
  FileHandle fd = no_file;
  OpenFailure why = OpenFailure::Other;
  Error open_error = below ? open_for_reading_below(folder.fd(), folder.path(), folder.relative_name(f), fd, &why)
                           : open_for_reading(path, fd, &why);
  const bool opened = !open_error;
  if (!opened && (why == OpenFailure::NameRefused || why == OpenFailure::FileInTheWay)) {
    LogInfo("os.ReadFile", path, open_error);
    f.outcome = Outcome::Blocked;
    f.error = why == OpenFailure::FileInTheWay ? Error("a file stands where one of its folders goes")
                                               : std::move(open_error);
    return true;
  }
  if (!opened && !IsFileExist(path)) {
    f.outcome = Outcome::Missing;
    return true;
  }
  // A negative value only asks for the file to exist.
  const std::int64_t expected = f.entry->file.crc;
  if (expected < 0) {
    close_file(fd);
    return true;
  }
  // Taken before the first byte is read: a change from here on moves the file's times.
  if (opened && stamp_it) f.stamp = open_file_stamp(fd);
  const CrcResult crc = opened ? CRC32FromFd(fd, path, f.stamp ? std::optional(f.stamp->size) : std::nullopt)
                               : CRC32FromFile(path);
  if (crc.error) {
    // Folders open like files; only reading one fails.
    if (is_folder(path)) {
      f.outcome = Outcome::Blocked;
      f.error = Error("a folder stands where the file goes");
      return true;
    }
    f.outcome = Outcome::Unreadable;
    f.error = crc.error;
    return false;
  }
  f.crc = crc.crc;
  if (expected != static_cast<std::int64_t>(crc.crc)) f.outcome = Outcome::Changed;
  return true;
}

}  // namespace

Task<void> Addon::check_job(bool update, CheckDepth depth) {
  AddonState before;
  bool disabled_before;
  {
    std::lock_guard g(lock);
    before = state_;
    disabled_before = conf.local.disabled;
  }
  downloads_began_ = false;
  if (update && !co_await finish_interrupted_undo()) co_return;
  if (update && plan_) {
    LogDebug("Already checked, go for update");
    FetchPlan plan = std::move(*plan_);
    plan_.reset();
    co_await sweep_temporaries();
    remove_unwanted_partials(swept_partials_, plan);
    co_await process_update(std::move(plan));
  } else {
    std::optional<FetchPlan> plan = co_await check(depth);
    if (plan && update) {
      co_await process_update(std::move(*plan));
    } else if (plan) {
      plan_ = std::move(plan);
      change_state([](AddonState& s) { s.checked = true; });
    }
  }
  check_done.store(0, std::memory_order_relaxed);
  check_listed.store(0, std::memory_order_relaxed);
  // Cancelled before any download began: the add-on shows what it showed before. Once
  // downloads began, the update tells where it stopped.
  if (job_cancel_.stop_requested() && !svc.stop.stop_requested() && !downloads_began_) {
    plan_.reset();
    std::lock_guard g(lock);
    state_.status = std::move(before.status);
    state_.stats = before.stats;
    state_.checked = false;
    conf.local.disabled = disabled_before;
  }
}

void Addon::check_for_updates(bool update, CheckDepth depth) { sync_wait(check_job(update, depth)); }

// No job runs on the add-on but this one: every temporary file in it is a dead run's. The
// walk visits every folder of the add-on, which for a large one takes as long as fetching
// its lists: it runs on the reading pool beside that, and ends before the job writes. The
// top folder alone is swept at once: the copies kept of the repository's configuration and
// lists are written there while they arrive.
Signal Addon::start_sweep() {
  Signal swept(svc.steps);
  swept_partials_.clear();
  remove_temporary_files(base_path, &swept_partials_, SweepScope::top_only);
  svc.readers.submit([this, swept] {
    remove_temporary_files(base_path, &swept_partials_, SweepScope::below_top);
    swept.set();
  });
  return swept;
}

Task<void> Addon::sweep_temporaries() { co_await start_sweep().wait(); }

Task<std::optional<FetchPlan>> Addon::check(CheckDepth depth) {
  LogDebug("check_for_updates", *this);
  const Signal swept = start_sweep();
  std::optional<FetchPlan> plan = co_await compare_with_repository(swept, depth);
  co_await swept.wait();
  if (plan) remove_unwanted_partials(swept_partials_, *plan);
  co_return plan;
}

Task<std::optional<FetchPlan>> Addon::compare_with_repository(const Signal& swept, CheckDepth depth) {
  if (refresh_addon()) co_return std::nullopt;

  // The whitelist lies at the same address as the configuration: both are fetched at once,
  // and the first file is looked at as soon as both are in. Nothing the whitelist's fetch
  // finds is told before the configuration lets the check go on.
  RemoteLists lists;
  lists.hash = pinned_key().has_value();  // a pinned key takes a manifest, or refuses all
  std::string white_url = base_url + whitelist_name;
  Error white_error;
  const Signal white_in(svc.steps);
  start_on(svc.steps, fetch_remote_white(lists, white_url, white_error), [white_in] { white_in.set(); });
  // A signed repository's manifest and signature come in beside them too.
  ManifestFetch manifest;
  const Signal manifest_in(svc.steps);
  if (lists.hash)
    start_on(svc.steps, fetch_manifest(base_url, manifest), [manifest_in] { manifest_in.set(); });
  else
    manifest_in.set();
  KeptCopy config_copy(join_path(base_path, kept_config_name), max_text_bytes, svc.readers);
  ConfigMap remote;
  SignedCheck signed_check;
  bool new_address = false;
  const bool go_on =
      co_await take_remote_config(swept, config_copy, remote, manifest, manifest_in, signed_check, new_address);
  // However the configuration ended, the whitelist and the manifest are still being written.
  co_await white_in.wait();
  co_await manifest_in.wait();
  if (!go_on) co_return std::nullopt;
  if (new_address) {
    // The configuration moved the repository: what came from the old address is not this
    // repository's whitelist, which is fetched again from the new one in its place.
    white_url = base_url + whitelist_name;
    co_await fetch_remote_white(lists, white_url, white_error);
  }
  if (white_error) {
    whitelist_missing(lists, white_url, white_error);
    co_return std::nullopt;
  }

  // The sizes list and the blacklist come in while the first files are read: the sizes
  // only fill in the entries' sizes, which nothing reads before the check's outcome. A
  // signed repository's lists are compared with its manifest meanwhile too: reading the
  // local files trusts nothing of them, and what the reading found is told only once
  // they are the ones signed.
  const Signal lists_in(svc.steps);
  std::atomic<bool> lists_refused = false;
  start_on(svc.steps, take_other_lists(lists, signed_check, config_copy, lists_refused),
           [lists_in] { lists_in.set(); });

  co_await swept.wait();
  FetchPlan plan;
  plan.base_url = base_url;
  plan.remote = remote;
  const Error e = co_await process_file_list(lists, lists_in, lists_refused, depth, plan);
  // Whatever ended the check, the other lists are still being written into `lists`.
  co_await lists_in.wait();
  if (lists_refused) co_return std::nullopt;
  if (e) {
    state(StatusCode::CheckError, "Error while computing CRC32",
          "Check <X-Plane>/quillmarten_updater_log.txt for more information about offending files");
    co_return std::nullopt;
  }
  record_manifest(signed_check, plan);
  co_return plan;
}

Task<bool> Addon::take_remote_config(const Signal& swept, KeptCopy& copy, ConfigMap& remote, ManifestFetch& manifest,
                                     const Signal& manifest_in, SignedCheck& signed_check, bool& new_address) {
  Lines lines;
  bool long_line = false;
  const std::string config_url = base_url + local_config_name;
  if (Error e = co_await fetch_lines(svc.http, svc.steps, config_url, lines, job_cancel_, &long_line, &copy)) {
    state(StatusCode::RemoteError, "Error retrieving remote config", config_url + " : " + e.text());
    co_return false;
  }
  LinesToMapStringString(lines, remote);
  LogDebug(remote);
  // A repository whose publisher's key is pinned is trusted only as far as it is signed.
  co_await manifest_in.wait();
  if (!accept_manifest(manifest, lines, remote, signed_check)) co_return false;
  if (!signed_check.manifest) keep_copy(copy);
  // Its values go into the add-on's configuration file, the log and the window.
  if (const std::string problem = control_character_problem(remote); !problem.empty()) {
    state(StatusCode::RemoteError, "Remote configuration holds control characters", config_url + " : " + problem);
    co_return false;
  }
  MapDefault(remote, "zone", "custom");
  {
    std::lock_guard g(lock);
    maps.remote = remote;
  }

  // "locked" is reported as "lock" in the status text.
  static const std::pair<const char*, const char*> required[] = {
      {"module", "module"}, {"name", "name"}, {"version", "version"}, {"locked", "lock"}};
  for (const auto& [key, word] : required) {
    if (!HasKey(remote, key)) {
      state_miss("Remote", word, why_missing(lines, key, long_line));
      co_return false;
    }
  }

  // The repository may move the add-on to another name, zone or module; the move is
  // followed even when the repository is locked.
  const std::string& r_name = remote.at("name");
  const std::string& r_zone = remote.at("zone");
  const std::string& r_module = remote.at("module");
  if (r_name != conf.local.name || r_zone != conf.local.zone || r_module != conf.local.module) {
    const std::string before = base_url;
    {
      std::lock_guard g(lock);
      conf.local.name = r_name;
      conf.local.zone = r_zone;
      conf.local.module = r_module;
      maps.local["name"] = r_name;
      maps.local["zone"] = r_zone;
      maps.local["module"] = r_module;
    }
    co_await swept.wait();
    WriteMap(file.local, maps.local);
    select_data_source();
    // A new name alone leaves the address as it was.
    new_address = base_url != before;
  }

  if (remote.at("locked") == "true") {
    state(StatusCode::RepositoryLocked, "Update repository locked for maintenance",
          "Updates are not possible until the lock is removed by the developer.");
    co_return false;
  }
  co_return true;
}

// Both at once: they fill different parts of `lists`, and a copy kept of either may wait in
// line behind other checks' reading.
Task<void> Addon::load_other_lists(RemoteLists& lists) {
  const Signal black_in(svc.steps);
  start_on(svc.steps, load_remote_black(lists), [black_in] { black_in.set(); });
  co_await load_remote_sizes(lists);
  co_await black_in.wait();
}

Task<void> Addon::take_other_lists(RemoteLists& lists, const SignedCheck& signed_check, KeptCopy& config_copy,
                                   std::atomic<bool>& refused) {
  co_await load_other_lists(lists);
  if (!lists.hash) co_return;
  refused = !lists_match_manifest(signed_check, lists);
  if (refused) co_return;
  // Only what its publisher signed is kept of a signed repository.
  keep_copy(config_copy);
  keep_copies(lists);
}

Task<Error> Addon::process_file_list(RemoteLists& lists, const Signal& lists_in, const std::atomic<bool>& refused,
                                     CheckDepth depth, FetchPlan& plan) {
  // The user's ignore list keeps a file from being deleted as well as replaced, however
  // the blacklist spells its key ("./a.txt" is "a.txt").
  const auto is_ignored = [this](const std::string& entry) {
    return ignore.contains(entry) || (!is_plain_key(entry) && ignore.contains(clean_path(entry, PathStyle::Posix)));
  };
  // Once the sizes list and the blacklist are in: a file the repository lists is current
  // whatever its blacklist says, and deleting it would only have the next update fetch it
  // again. False when the lists were refused: nothing found is told then.
  bool other_lists_in = false;
  const auto take_blacklist = [&]() -> Task<bool> {
    if (std::exchange(other_lists_in, true)) co_return !refused;
    co_await lists_in.wait();
    if (refused) co_return false;
    for (const std::string& entry : lists.black) {
      if (lists.white.contains(entry))
        LogDebug("Blacklisted but whitelisted, kept:", entry);
      else if (is_ignored(entry))
        LogDebug("Blacklisted but ignored, kept:", entry);
      else
        plan.remove.push_back(entry);
    }
    co_return true;
  };
  // Its status was told when they were compared.
  const auto lists_refused_error = [] { return Error("the lists are not the ones signed"); };

  const bool skip_liveries = genre == Aircraft && !conf.local.liveries;

  CheckCacheReader known = depth == CheckDepth::Quick ? CheckCacheReader::open(base_path) : CheckCacheReader();
  CheckCacheWriter proved(base_path, known);

  const CheckedFolder folder(base_path);
  std::vector<FileCheck> checks;
  checks.reserve(std::min(lists.white.size(), files_per_round));
  const auto ignored = std::count_if(ignore.begin(), ignore.end(),
                                     [&lists](const std::string& key) { return lists.white.contains(key); });
  check_done.store(0, std::memory_order_relaxed);
  check_listed.store(static_cast<std::int64_t>(lists.white.size()) - ignored, std::memory_order_relaxed);
  // Files are read on a few threads at once: one add-on's check then keeps every core
  // busy, which the many small files of a large add-on need. The end of the session or
  // the user's cancel stops the reading between two files.
  const std::function<bool(std::size_t)> read_one = [&](std::size_t i) {
    if (stopping() || refused) return false;
    FileCheck& f = checks[i];
    if (f.outcome == Outcome::Blocked) {
      check_done.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (f.candidate) {
      f.cached = still_holds(*f.stamp, folder.stamp_of(f));
      if (!f.cached) f.stamp.reset();
    }
    // The new cache's mark is taken before the first file is read (see CheckCacheWriter).
    if (!f.cached && !compare_with_disk(folder, f, folder.path_for(f), proved.begin())) return false;
    check_done.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  // Every file with a CRC-32 to compare is looked up in the cache in list order, as the
  // cache is written: for the same list, its records then come in the same order.
  const auto look_up = [&](FileCheck& f) {
    const std::int64_t expected = f.entry->file.crc;
    if (expected < 0) return;
    f.looked_up = true;
    f.cache_key = cache_key(f.entry->key);
    ProvedFile record;
    f.found = known.find(f.cache_key, record);
    if (f.found == CheckCacheReader::Found::Proof && record.crc == static_cast<std::uint32_t>(expected)) {
      f.candidate = true;
      f.stamp = record.stamp;
      f.crc = record.crc;
    }
    // A cache in another order is written anew in this one, whatever the check finds.
    if (known.scattered()) proved.begin();
  };
  for (auto next = lists.white.begin(); next != lists.white.end();) {
    checks.clear();
    while (next != lists.white.end() && checks.size() < files_per_round) {
      FileEntry* const entry = &*next++;
      // Ignored files, skipped liveries and keys that lead nowhere are not looked at.
      if (ignore.contains(entry->key) || (skip_liveries && is_livery(entry->key))) continue;
      // Below this add-on's folder the name is longer than the system takes: no file can
      // be there, and none can be made.
      if (base_path.size() + 1 + entry->key.size() > max_path_bytes) {
        checks.push_back({.entry = entry,
                          .path = remote_key_path(base_path, std::string(entry->key)).value_or(""),
                          .outcome = Outcome::Blocked,
                          .error = Error("its path is longer than the system takes")});
        continue;
      }
      if (folder.is_open() && is_plain_key(entry->key)) {
        checks.push_back({.entry = entry});
      } else {
        std::optional<std::string> fullPath = remote_key_path(base_path, std::string(entry->key));
        if (!fullPath) continue;
        checks.push_back({.entry = entry, .path = std::move(*fullPath)});
      }
      look_up(checks.back());
    }

    co_await on_callback<bool>(svc.steps, [&](auto resume) {
      svc.readers.for_each_index_async(checks.size(), svc.readers.workers(), read_one,
                                       [resume]() mutable { resume(true); });
    });
    if (stopping()) co_return Error("the check was stopped");

    if (!co_await take_blacklist()) co_return lists_refused_error();
    // The outcome is taken in list order, as if the files had been read one by one.
    for (const FileCheck& f : checks) {
      if (f.outcome == Outcome::Unreadable) {
        state(StatusCode::FileUnreadable, "Failed to perform CRC32 of a file",
              folder.path_for(f) + " " + f.error.text());
        co_return f.error;
      }
      if (f.cached)
        proved.keep({f.cache_key, *f.stamp, f.crc});
      else if (f.looked_up && !(f.stamp && proved.add(f.cache_key, *f.stamp, f.crc)))
        proved.unproved(f.cache_key, f.found == CheckCacheReader::Found::Unproved);
      if (f.outcome == Outcome::Same) continue;
      const ListedFile& listed = f.entry->file;
      if (f.outcome == Outcome::Missing) LogDebug("Missing file:", folder.path_for(f));
      // A blocked file stays in the plan: the update fails it alone, with its reason.
      std::string path = f.path;
      if (path.empty()) path = remote_key_path(base_path, std::string(f.entry->key)).value_or("");
      plan.fetch.push_back({std::string(f.entry->key), std::move(path), listed.crc, listed.size, listed.size_listed,
                            f.outcome == Outcome::Missing,
                            f.outcome == Outcome::Blocked ? f.error.text() : std::string()});
      std::lock_guard g(lock);
      Stats& stats = state_.stats;
      if (f.outcome == Outcome::Blocked)
        ++stats.errors;
      else
        ++(f.outcome == Outcome::Missing ? stats.missing : stats.changed);
      ++stats.total;
      stats.download += listed.size;
    }
  }
  if (!co_await take_blacklist()) co_return lists_refused_error();

  // A full check rebuilds the cache even when it found nothing to record; a quick one
  // writes it only when it learned something.
  if (depth == CheckDepth::Full || proved.changed()) {
    if (Error e = proved.commit()) LogDebug("Error writing " + base_path + "/" + check_cache_name, e);
  }

  std::int64_t files, download;
  {
    std::lock_guard g(lock);
    files = state_.stats.missing + state_.stats.changed;
    download = state_.stats.download;
  }
  const std::string local_version = value_of(maps.local, "version");
  const std::string remote_version = value_of(plan.remote, "version");
  const bool same_version = local_version == remote_version;
  if (!plan.fetch.empty()) {
    if (same_version) {
      state(StatusCode::RepairNeeded,
            std::to_string(files) + " Files are missing or need to be repaired: " + NiceSize(download), repair_advice);
    } else {
      state(StatusCode::UpdateAvailable,
            "Version " + remote_version + " available, " + std::to_string(files) +
                " Files to download: " + NiceSize(download),
            repair_advice);
    }
  } else if (same_version) {
    state(StatusCode::UpToDate, "All files are up to date", "");
  } else {
    state(StatusCode::VersionMismatch, "Files up to date but local and remote versions mismatch",
          "Local: " + local_version + "  Remote: " + remote_version + "\n This can be fixed by doing an update/repair");
  }
  co_return Error();
}
