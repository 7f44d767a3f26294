// The update check: compare the add-on on disk with its repository, file by file.
#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "addons/addon.h"
#include "addons/check_cache.h"
#include "base/checksum.h"
#include "base/files.h"
#include "base/session_log.h"
#include "net/http.h"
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

// One listed file as the check finds it on disk. NameRefused: the disk cannot hold its
// name, so it can neither be read nor fetched; it fails alone.
enum class Outcome { Same, Missing, Changed, Unreadable, NameRefused };
struct FileCheck {
  FileEntry* entry;  // its whitelist entry: key, expected CRC and size
  // Its full path when the key is not plain; a plain key is opened below the add-on's
  // open folder, and its full path formed only when something is to be told about it.
  std::string path;
  Outcome outcome = Outcome::Same;
  Error error;
  // The check cache's entry that vouched for the file, when it was not read.
  const ProvedFile* cached = nullptr;
  // When it was read: its stamp as it was opened, and the CRC-32 found.
  std::optional<FileStamp> stamp;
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
  if (!opened && why == OpenFailure::NameRefused) {
    LogInfo("os.ReadFile", path, open_error);
    f.outcome = Outcome::NameRefused;
    f.error = std::move(open_error);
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
    f.outcome = Outcome::Unreadable;
    f.error = crc.error;
    return false;
  }
  f.crc = crc.crc;
  if (expected != static_cast<std::int64_t>(crc.crc)) f.outcome = Outcome::Changed;
  return true;
}

}  // namespace

void Addon::check_for_updates(bool update, CheckDepth depth) {
  Status status_before;
  Stats stats_before;
  bool disabled_before;
  {
    std::lock_guard g(lock);
    status_before = status;
    stats_before = stats;
    disabled_before = conf.local.disabled;
  }
  downloads_began_ = false;
  check_and_update(update, depth);
  check_done.store(0, std::memory_order_relaxed);
  check_listed.store(0, std::memory_order_relaxed);
  // Cancelled before any download began: the add-on shows what it showed before. Once
  // downloads began, the update tells where it stopped.
  if (job_cancel_.stop_requested() && !svc.stop.stop_requested() && !downloads_began_) {
    std::lock_guard g(lock);
    status = std::move(status_before);
    stats = stats_before;
    conf.local.disabled = disabled_before;
  }
}

void Addon::check_and_update(bool update, CheckDepth depth) {
  LogDebug("check_for_updates", *this);
  // No job runs on the add-on but this one: every temporary file in it is a dead run's.
  // The sweep walks every folder of the add-on, which for a large one takes as long as
  // fetching its lists: it runs beside that, and ends before the check writes anything.
  std::jthread sweep([path = base_path] { remove_temporary_files(path); });
  const auto swept = [&sweep] {
    if (sweep.joinable()) sweep.join();
  };

  bool was_checked;
  {
    std::lock_guard g(lock);
    was_checked = checked;
  }
  if (update && was_checked) {
    LogDebug("Already checked, go for update");
    swept();
    process_update();
    return;
  }

  if (refresh_addon()) return;

  Lines lines;
  if (Error e = DownloadStrings(svc.http, base_url + local_config_name, lines, job_cancel_)) {
    state(StatusCode::RemoteError, "Error retrieving remote config", base_url + local_config_name + " : " + e.text());
    return;
  }
  ConfigMap remote;
  LinesToMapStringString(lines, remote);
  maps.remote = std::move(remote);
  LogDebug(maps.remote);
  MapDefault(maps.remote, "zone", "custom");

  // "locked" is reported as "lock" in the status text.
  static const std::pair<const char*, const char*> required[] = {
      {"module", "module"}, {"name", "name"}, {"version", "version"}, {"locked", "lock"}};
  for (const auto& [key, word] : required) {
    if (!HasKey(maps.remote, key)) {
      state_miss("Remote", word);
      return;
    }
  }

  // The repository may move the add-on to another name, zone or module; the move is
  // followed even when the repository is locked.
  const std::string& r_name = maps.remote.at("name");
  const std::string& r_zone = maps.remote.at("zone");
  const std::string& r_module = maps.remote.at("module");
  bool moved;
  {
    std::lock_guard g(lock);
    moved = r_name != conf.local.name || r_zone != conf.local.zone || r_module != conf.local.module;
    if (moved) {
      conf.local.name = r_name;
      conf.local.zone = r_zone;
      conf.local.module = r_module;
    }
  }
  if (moved) {
    maps.local["name"] = r_name;
    maps.local["zone"] = r_zone;
    maps.local["module"] = r_module;
    swept();
    WriteMap(file.local, maps.local);
    select_data_source();
  }

  if (maps.remote.at("locked") == "true") {
    state(StatusCode::RepositoryLocked, "Update repository locked for maintenance",
          "Updates are not possible until the lock is removed by the developer.");
    return;
  }

  list.errors = 0;
  WaitGroup whitelist(1);
  load_remote_white(whitelist);
  if (list.errors >= 1) return;
  // The sizes list and the blacklist come in while the first files are read: the sizes
  // only fill in the entries' sizes, which nothing reads before the check's outcome, and
  // no entry goes from the whitelist until both are in.
  std::jthread other_lists([this] {
    WaitGroup wg(2);
    load_remote_sizes(wg);
    load_remote_black(wg);
  });
  const auto lists_in = [&other_lists] {
    if (other_lists.joinable()) other_lists.join();
  };

  swept();
  if (process_file_list(update, depth, lists_in)) {
    state(StatusCode::CheckError, "Error while computing CRC32",
          "Check <X-Plane>/quillmarten_updater_log.txt for more information about offending files");
    return;
  }
  // An update leaves the mark cleared, so the next update request checks again instead
  // of fetching the same files with the counters already at zero.
  if (!update) {
    std::lock_guard g(lock);
    checked = true;
  }
}

Error Addon::process_file_list(bool update, CheckDepth depth, const std::function<void()>& lists_in) {
  // Once the sizes list and the blacklist are in, and before the whitelist shrinks to what
  // is to fetch: a file the repository lists is current whatever its blacklist says, and
  // deleting it would only have the next update fetch it again.
  bool other_lists_in = false;
  const auto take_other_lists = [&] {
    if (std::exchange(other_lists_in, true)) return;
    lists_in();
    std::erase_if(list.black, [this](const std::string& entry) {
      if (!list.white.contains(entry)) return false;
      LogDebug("Blacklisted but whitelisted, kept:", entry);
      return true;
    });
  };

  bool skip_liveries;
  {
    std::lock_guard g(lock);
    skip_liveries = genre == Aircraft && !conf.local.liveries;
  }

  // Begun before any file is looked at (see CheckCacheWriter).
  CheckCacheWriter proved(base_path);
  const CheckCache known = depth == CheckDepth::Quick ? CheckCache::load(base_path) : CheckCache();
  const bool stamp_reads = proved.is_open();

  const CheckedFolder folder(base_path);
  std::vector<FileCheck> checks;
  checks.reserve(std::min(list.white.size(), files_per_round));
  // Entries that leave the whitelist unread: ignored, skipped liveries, keys that lead
  // nowhere. They go with the round's outcome, once the other lists are in.
  std::vector<FileEntry*> dropped;
  const auto ignored = std::count_if(list.ignore.begin(), list.ignore.end(),
                                     [this](const std::string& key) { return list.white.contains(key); });
  check_done.store(0, std::memory_order_relaxed);
  check_listed.store(static_cast<std::int64_t>(list.white.size()) - ignored, std::memory_order_relaxed);
  for (auto next = list.white.begin(); next != list.white.end();) {
    checks.clear();
    dropped.clear();
    while (next != list.white.end() && checks.size() < files_per_round) {
      FileEntry* const entry = &*next++;
      if (list.ignore.contains(entry->key) || (skip_liveries && is_livery(entry->key))) {
        dropped.push_back(entry);
        continue;
      }
      if (folder.is_open() && is_plain_key(entry->key)) {
        checks.push_back({entry, {}, Outcome::Same, {}, nullptr, std::nullopt, 0});
        continue;
      }
      std::optional<std::string> fullPath = remote_key_path(base_path, std::string(entry->key));
      if (!fullPath) {
        dropped.push_back(entry);
        continue;
      }
      checks.push_back({entry, std::move(*fullPath), Outcome::Same, {}, nullptr, std::nullopt, 0});
    }

    // Files are read on a few threads at once: one add-on's check then keeps every core
    // busy, which the many small files of a large add-on need.
    // The end of the session or the user's cancel stops the reading between two files.
    svc.readers.for_each_index(checks.size(), svc.readers.workers(), [&](std::size_t i) {
      if (stopping()) return false;
      FileCheck& f = checks[i];
      f.cached = known.proves(f.entry->key, f.entry->file.crc, [&] { return folder.stamp_of(f); });
      if (!f.cached && !compare_with_disk(folder, f, folder.path_for(f), stamp_reads)) return false;
      check_done.fetch_add(1, std::memory_order_relaxed);
      return true;
    });
    if (stopping()) return Error("the check was stopped");

    take_other_lists();
    for (const FileEntry* entry : dropped) list.white.erase(*entry);
    // The outcome is taken in list order, as if the files had been read one by one.
    for (const FileCheck& f : checks) {
      if (f.outcome == Outcome::Unreadable) {
        state(StatusCode::FileUnreadable, "Failed to perform CRC32 of a file", folder.path_for(f) + " " + f.error.text());
        return f.error;
      }
      if (f.cached)
        proved.keep(*f.cached);
      else if (f.stamp)
        proved.add(f.entry->key, *f.stamp, f.crc);
      if (f.outcome == Outcome::Same) {
        list.white.erase(*f.entry);
        continue;
      }
      const std::int64_t bytes = f.entry->file.size;
      if (f.outcome == Outcome::Missing) LogDebug("Missing file:", folder.path_for(f));
      std::lock_guard g(lock);
      // A refused name stays listed: the update tries it, and fails for it alone.
      if (f.outcome == Outcome::NameRefused)
        ++stats.errors;
      else
        ++(f.outcome == Outcome::Missing ? stats.missing : stats.changed);
      ++stats.total;
      stats.download += bytes;
    }
  }

  take_other_lists();
  // What is left is what to fetch: the room of the rest goes back.
  list.white.compact();

  // A full check rebuilds the cache even when it found nothing to record.
  if (proved.is_open() && (depth == CheckDepth::Full || proved.differs_from(known))) {
    if (Error e = proved.commit()) LogDebug("Error writing " + base_path + "/" + check_cache_name, e);
  }

  std::int64_t files, download;
  {
    std::lock_guard g(lock);
    files = stats.missing + stats.changed;
    download = stats.download;
  }
  const std::string local_version = value_of(maps.local, "version");
  const std::string remote_version = value_of(maps.remote, "version");
  const bool same_version = local_version == remote_version;
  if (!list.white.empty()) {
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

  if (update) process_update();
  return {};
}

void Addon::decTotal(const std::string& filename) {
  const ListedFile* listed = list.white.find(filename);
  std::lock_guard g(lock);
  --stats.total;
  if (listed) stats.download -= listed->size;
  status = {StatusCode::Updating,
            "Updating: " + std::to_string(stats.total) + " files remaining for " + NiceSize(stats.download), ""};
}
