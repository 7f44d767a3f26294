// The update check: compare the add-on on disk with its repository, file by file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/addon.h"
#include "core/checksum.h"
#include "core/http.h"
#include "core/remote.h"
#include "core/session_log.h"

namespace {

const std::string repair_advice = "Recommended action: do an upgrade/repair.";

// Ignores case, so "Liveries/Blue/a.png" matches too. The cast matters because std::tolower is
// undefined for negative char values, which bytes of non-ASCII names can be.
bool is_livery(const std::string& key) {
  constexpr std::string_view prefix = "liveries";
  if (key.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), key.begin(),
                    [](char p, char k) { return p == std::tolower(static_cast<unsigned char>(k)); });
}

// Looks up without inserting, unlike operator[], so that asking for a missing key leaves the map
// as it was.
std::string value_of(const ConfigMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// Runs on a job worker that has claimed the add-on. `lock` is taken only in short blocks around
// fields that other threads read too, and is released again before each call to state() or
// process_update(); keep it that way when adding steps.
void Addon::check_for_updates(bool update) {
  LogDebug("check_for_updates", *this);

  bool was_checked;
  {
    std::lock_guard g(lock);
    was_checked = checked;
  }
  // An update that follows a finished check works from the list that check left behind, without
  // fetching the remote lists or reading the files again.
  if (update && was_checked) {
    LogDebug("Already checked, go for update");
    process_update();
    return;
  }

  // A true result is a failure that refresh_addon has already put in the status and the log, so
  // nothing is reported here.
  if (refresh_addon()) return;

  Lines lines;
  if (Error e = DownloadStrings(base_url + local_config_name, lines)) {
    state(colornames::RED, "Error retrieving remote config", base_url + local_config_name + " : " + e.text());
    return;
  }
  ConfigMap remote;
  LinesToMapStringString(lines, remote);
  maps.remote = std::move(remote);
  LogDebug(maps.remote);
  // "zone" is not among the required keys below, so this default is what keeps at("zone") from
  // throwing when the repository leaves it out.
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
    // conf.local is compared and changed in one locked step because other threads read it, as
    // updates_enabled does in jobs.cpp. The map and the file on disk follow after the lock is
    // released, so that no reader waits for the disk.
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
    WriteMap(file.local, maps.local);
    select_data_source();
  }

  if (maps.remote.at("locked") == "true") {
    state(colornames::YELLOW, "Update repository locked for maintenance",
          "Updates are not possible until the lock is removed by the developer.");
    return;
  }

  // The error count is cleared before the loaders start and read only after all three are done.
  // The number given to the WaitGroup must match the number of loaders started.
  list.errors = 0;
  WaitGroup wgconfig(3);
  load_remote_white(wgconfig);
  load_remote_sizes(wgconfig);
  load_remote_black(wgconfig);
  wgconfig.wait();
  if (list.errors >= 1) return;

  // A failure leaves `checked` unset, so the next request goes through the whole check again.
  if (process_file_list(update)) {
    state(colornames::YELLOW, "Error while computing CRC32",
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

// Shrinks list.white from everything the repository lists to the files that have to be fetched,
// the missing and the changed ones, and adds those to the counters in `stats`. The counters are
// added to, not reset, here.
Error Addon::process_file_list(bool update) {
  // Ignored names go first, so they are neither opened nor counted.
  for (const std::string& path : list.ignore) list.white.erase(path);

  bool skip_liveries;
  {
    std::lock_guard g(lock);
    skip_liveries = genre == Aircraft && !conf.local.liveries;
  }

  // Each branch moves `it` itself, by erase or by increment. fileName refers to the key inside the
  // entry, so it must not be used once the entry is erased.
  for (auto it = list.white.begin(); it != list.white.end();) {
    const std::string& fileName = it->first;
    const std::int64_t rcrc = it->second;
    const std::optional<std::string> fullPath = remote_key_path(base_path, fileName);
    if (!fullPath || (skip_liveries && is_livery(fileName))) {
      it = list.white.erase(it);
      continue;
    }

    auto size = list.sizes.find(fileName);
    // A file without a listed size still counts as a file but adds 0 bytes to the download.
    const std::int64_t bytes = size == list.sizes.end() ? 0 : size->second;
    // Opening first spares a second lookup of the path for every file that is there
    // (about 7% of a check's time); only a failed open asks whether anything is there.
    // Non-blocking, so that a pipe bearing a listed name cannot stall the check.
    const int fd = ::open(fullPath->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && !IsFileExist(*fullPath)) {
      LogDebug("Missing file:", *fullPath);
      std::lock_guard g(lock);
      ++stats.missing;
      ++stats.total;
      stats.download += bytes;
      ++it;
      continue;
    }
    // A negative value only asks for the file to exist.
    if (rcrc < 0) {
      // This branch has to close the descriptor itself, since only CRC32FromFd would otherwise do
      // it.
      if (fd >= 0) ::close(fd);
      it = list.white.erase(it);
      continue;
    }

    // CRC32FromFd closes fd whether it succeeds or fails. A file that exists but could not be
    // opened goes to CRC32FromFile, which tries again and returns the system's reason if that
    // fails too.
    CrcResult crc = fd >= 0 ? CRC32FromFd(fd, *fullPath) : CRC32FromFile(*fullPath);
    if (crc.error) {
      state(colornames::MAGENTA, "Failed to perform CRC32 of a file", *fullPath + " " + crc.error.text());
      return crc.error;
    }
    // The checksum is widened as an unsigned value, so 0xFFFFFFFF compares as 4294967295 and
    // cannot be confused with the negative marker handled above.
    if (rcrc == static_cast<std::int64_t>(crc.crc)) {
      it = list.white.erase(it);
      continue;
    }
    {
      std::lock_guard g(lock);
      ++stats.changed;
      ++stats.total;
      stats.download += bytes;
    }
    ++it;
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
      state(colornames::CORNFLOWERBLUE,
            std::to_string(files) + " Files are missing or need to be repaired: " + NiceSize(download), repair_advice);
    } else {
      state(colornames::CYAN,
            "Version " + remote_version + " available, " + std::to_string(files) +
                " Files to download: " + NiceSize(download),
            repair_advice);
    }
  } else if (same_version) {
    state(colornames::FLASHGREEN, "All files are up to date", "");
  } else {
    state(colornames::MEDIUMORCHID, "Files up to date but local and remote versions mismatch",
          "Local: " + local_version + "  Remote: " + remote_version + "\n This can be fixed by doing an update/repair");
  }

  // This runs even when no file is left to fetch, for instance when only the versions differ.
  if (update) process_update();
  return {};
}

void Addon::incErrors() {
  std::lock_guard g(lock);
  ++stats.errors;
}

// Takes one file off the totals that process_file_list built up. With 3 files and 5000 bytes left,
// a file of 2000 bytes leaves "Updating: 2 files remaining for 2.93 kiB". A file without a listed
// size lowers only the file count, matching the 0 bytes it added. The size is looked up outside
// the lock, so list.sizes must not change while downloads run.
void Addon::decTotal(const std::string& filename) {
  auto size = list.sizes.find(filename);
  std::lock_guard g(lock);
  --stats.total;
  if (size != list.sizes.end()) stats.download -= size->second;
  status = {colornames::PEACHPUFF,
            "Updating: " + std::to_string(stats.total) + " files remaining for " + NiceSize(stats.download), ""};
}
