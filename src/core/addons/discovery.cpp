#include "addons/discovery.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "addons/name_fold.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/session_log.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  fs::file_type type;  // of the entry itself: a link is a link, whatever it points to
};

bool read_folder(const std::string& path, std::vector<Entry>& out, std::error_code& ec) {
  fs::directory_iterator it(fs_path(path), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    fs::file_type type = it->symlink_status(type_ec).type();
    out.push_back({utf8_path(it->path().filename()), type_ec ? fs::file_type::unknown : type});
  }
  if (ec) return false;
  // Byte order, so the walk (and the order of equal names later) is the same everywhere.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_aircraft_file(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  return ext == ".acf";
}

// The folders one search has walked, by their identity on disk, with the depth left when
// they were walked. Links make a folder reachable by many names, and a loop by endless
// ones: a folder is walked again only with more depth left than before, which can find
// nothing new otherwise.
// And the folders of the add-ons listed so far.
struct Walk {
  std::map<FileId, std::uint8_t> walked;
  std::unordered_set<std::string> listed;
};

AddonList walk(const AddonServices& services, AddonList list, const std::string& path, std::uint8_t depth,
               addon_type genre, Walk& w) {
  FileId id;
  if (file_id(path, id)) {
    auto [seen, first] = w.walked.try_emplace(id, depth);
    if (!first && seen->second >= depth) return list;
    seen->second = depth;
  }
  LogDebug("scan_dir depth", depth, ":", path);

  std::vector<Entry> entries;
  std::error_code ec;
  if (!read_folder(path, entries, ec)) {
    LogInfo("Working directory", working_directory());
    LogInfo("Error reading", path, "open " + path + ": " + ec.message());
    return list;
  }

  bool holds_aircraft = false;
  for (const Entry& e : entries) {
    if (e.type == fs::file_type::directory) continue;
    if (e.name == local_config_name) {
      LogInfo("Found addon at", path);
      // Reached again through a link: a second record would let two jobs write the
      // same files at once.
      if (!w.listed.insert(clean_path(path)).second) {
        LogInfo("Addon already listed at " + path);
        return list;
      }
      // The listing already tells which optional files are there.
      const auto has = [&entries](const char* name) {
        return std::any_of(entries.begin(), entries.end(), [name](const Entry& x) { return x.name == name; });
      };
      NewAddonResult r = NewAddon(services, path, genre, {has(beta_config_name), has(ignore_file_name)});
      if (r.error) {
        LogInfo("Addon skipped at " + path);
        w.listed.erase(clean_path(path));
      } else {
        list.push_back(std::move(r.addon));
      }
      // Add-ons never nest: nothing below a managed folder is searched.
      return list;
    }
    if (is_aircraft_file(e.name)) holds_aircraft = true;
  }
  // An aircraft folder's sub-folders are liveries and objects, never add-ons of their own.
  if (holds_aircraft || depth <= 1) return list;

  for (const Entry& e : entries) {
    // The program's own folders (old files kept for undo) hold copies, never add-ons.
    if (is_reserved_name(e.name)) continue;
    const std::string full = join_path(path, e.name);
    if (e.type == fs::file_type::directory) {
      list = walk(services, std::move(list), full, depth - 1, genre, w);
    } else if (e.type == fs::file_type::symlink) {
      std::error_code link_ec;
      const fs::path resolved = fs::canonical(fs_path(full), link_ec);
      if (link_ec) {
#ifdef _WIN32
        LogInfo("Trying symlink workaround for Windows", full);
        list = walk(services, std::move(list), full, depth - 1, genre, w);
#endif
        continue;
      }
      LogDebug("Symlink src", full);
      LogDebug("Symlink dst", utf8_path(resolved));
      if (fs::symlink_status(resolved, link_ec).type() == fs::file_type::directory && !link_ec)
        list = walk(services, std::move(list), utf8_path(resolved), depth - 1, genre, w);
    }
  }
  return list;
}

}  // namespace

bool KindFilter::shows(addon_type genre) const {
  return (genre == Aircraft && aircraft) || (genre == Scenery && sceneries) || (genre == Plugins && plugins);
}

AddonList find_addons(const AddonServices& services, const std::string& xp_root) {
  struct Root {
    const char* folder;
    addon_type genre;
    std::uint8_t depth;
  };
  static constexpr Root roots[] = {
      {"/Aircraft", Aircraft, 11}, {"/Custom Scenery", Scenery, 2}, {"/Resources/plugins", Plugins, 2}};
  AddonList list;
  for (const Root& r : roots) list = scan_dir(services, std::move(list), xp_root + r.folder, r.depth, r.genre);
  return list;
}

AddonList scan_dir(const AddonServices& services, AddonList list, const std::string& path, std::uint8_t depth,
                   addon_type genre) {
  Walk w;
  for (const AddonPtr& a : list) w.listed.insert(a->base_path);
  return walk(services, std::move(list), path, depth, genre, w);
}

AddonList filter_addons(const AddonList& all, const KindFilter& filter) {
  // Each name is taken once under its add-on's lock (a running check may rename an
  // add-on) and folded once, for the search and for the order.
  struct Shown {
    std::string folded, name;
    AddonPtr addon;
  };
  const std::string wanted = fold_name(filter.name);
  std::vector<Shown> shown;
  for (const AddonPtr& a : all) {
    if (!filter.shows(a->genre)) continue;
    std::string name;
    {
      std::lock_guard g(a->lock);
      name = a->conf.local.name;
    }
    std::string folded = fold_name(name);
    if (folded.find(wanted) == std::string::npos) continue;
    shown.push_back({std::move(folded), std::move(name), a});
  }
  std::stable_sort(shown.begin(), shown.end(),
                   [](const Shown& x, const Shown& y) { return std::tie(x.folded, x.name) < std::tie(y.folded, y.name); });
  AddonList list;
  list.reserve(shown.size());
  for (Shown& s : shown) list.push_back(std::move(s.addon));
  return list;
}
