#include "build.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/checksum.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/textfiles.h"
#include "repository/block_index.h"
#include "repository/format.h"
#include "repository/manifest.h"
#include "repository/manifest_signature.h"
#include "file_names.h"

namespace fs = std::filesystem;

namespace {

struct SourceFile {
  std::string key;  // path below the add-on folder, "/" between elements
  fs::path from;
};

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// A value goes into a "key|value" line of the remote configuration.
Error check_value(const char* option, const std::string& v, bool may_be_empty) {
  if (v.empty() && !may_be_empty) return Error(std::string(option) + " must not be empty");
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '|' || c < 0x20 || c == 0x7F)
      return Error(std::string(option) + " " + quote_name(v) + " holds \"|\" or a control character, which the configuration cannot hold");
  }
  return {};
}

Error check_options(const BuildOptions& o) {
  if (!o.sign && o.rotate_from) return Error("--rotate-from needs --sign with the new key");
  if (o.sign && o.manifest) return Error("--manifest is for signing with another tool; --sign signs it already");
  if (o.expires_days < 1 || o.expires_days > 3650) return Error("--expires must be from 1 to 3650 days");
  if (o.sign && o.rotate_from && o.sign->id == o.rotate_from->id)
    return Error("--rotate-from names the key --sign signs with; give the key you move away from");
  if (Error e = check_value("--name", o.name, false)) return e;
  if (Error e = check_value("--version", o.version, false)) return e;
  if (Error e = check_value("--zone", o.zone, false)) return e;
  if (Error e = check_value("--module", o.module, true)) return e;
  if (o.zone == "custom") {
    // With a custom zone the module is the address every user's updater fetches from.
    if (o.module.empty())
      return Error("--module is required with zone \"custom\": give the address the repository will be served from");
    const std::string scheme = fold_case(o.module.substr(0, o.module.find(':') + 1));
    if (scheme != "http:" && scheme != "https:")
      return Error("--module " + quote_name(o.module) + " must be an http:// or https:// address with zone \"custom\"");
  }
  return {};
}

// The paths made absolute and resolved, so that nesting can be told whatever the spelling.
struct Places {
  fs::path src, out;
};

bool below_or_same(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

Error resolve_places(const BuildOptions& o, Places& p) {
  std::error_code ec;
  const fs::file_status src_status = fs::status(o.src, ec);
  if (!fs::exists(src_status)) return Error("SRC " + quote_name(o.src) + " does not exist");
  if (!fs::is_directory(src_status)) return Error("SRC " + quote_name(o.src) + " is not a folder");
  p.src = fs::canonical(o.src, ec);
  if (ec) return Error("cannot resolve SRC " + quote_name(o.src) + ": " + sys_text(ec));

  fs::path out = fs::absolute(o.out, ec).lexically_normal();
  if (out.has_parent_path() && !out.has_filename()) out = out.parent_path();
  if (out == out.root_path()) return Error("OUT " + quote_name(o.out) + " is a root folder");
  if (fs::is_symlink(fs::symlink_status(out, ec)))
    return Error("OUT " + quote_name(o.out) + " is a symbolic link; give the folder it points to");
  // The folder holding OUT must exist; OUT itself is created or replaced.
  const fs::path parent = fs::canonical(out.parent_path(), ec);
  if (ec) return Error("the folder of OUT " + quote_name(out.parent_path().string()) + " cannot be used: " + sys_text(ec));
  p.out = parent / out.filename();

  if (below_or_same(p.out, p.src)) return Error("OUT " + quote_name(o.out) + " lies inside SRC " + quote_name(o.src));
  if (below_or_same(p.src, p.out))
    return Error("SRC " + quote_name(o.src) + " lies inside OUT " + quote_name(o.out) + ", which would be replaced");

  const fs::file_status out_status = fs::status(p.out, ec);
  if (fs::exists(out_status)) {
    if (!fs::is_directory(out_status)) return Error("OUT " + quote_name(o.out) + " exists and is not a folder");
    // Replacing OUT deletes what it holds: only a repository or an empty folder may go.
    const bool empty = fs::is_empty(p.out, ec);
    if (!empty && !fs::exists(p.out / whitelist_name))
      return Error("OUT " + quote_name(o.out) + " is neither empty nor a repository; refusing to replace it");
  }
  return {};
}

// Every regular file of the add-on, sorted by key. Names that cannot travel, links and
// special files are all reported in one error.
Error collect_files(const fs::path& src, std::vector<SourceFile>& files) {
  std::vector<std::string> problems;
  std::map<std::string, std::string> by_folded;  // folded path -> path as written
  auto note_case = [&](const std::string& key) {
    const auto [it, added] = by_folded.emplace(fold_case(key), key);
    if (!added && it->second != key)
      problems.push_back(quote_name(it->second) + " and " + quote_name(key) + " differ only in case, so Windows and macOS would keep one");
  };

  std::error_code ec;
  fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
  if (ec) return Error("cannot read SRC " + quote_name(src.string()) + ": " + sys_text(ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string key = path.lexically_relative(src).generic_string();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    // The updater's old files of a developer who updates this very folder are not content.
    if (it.depth() == 0 && path.filename() == undo_folder_name && fs::is_directory(st)) {
      it.disable_recursion_pending();
      continue;
    }
    if (const std::string why = name_problem(path.filename().string()); !why.empty()) {
      problems.push_back(quote_name(key) + " " + why);
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_symlink(st)) {
      problems.push_back(quote_name(key) + " is a symbolic link, which is not followed (put the file or folder itself there)");
    } else if (fs::is_directory(st)) {
      note_case(key);
    } else if (fs::is_regular_file(st)) {
      if (it.depth() == 0 && is_updater_file(key)) continue;  // the updater's own files are not add-on content
      note_case(key);
      files.push_back({key, path});
    } else {
      problems.push_back(quote_name(key) + " is not a regular file or folder");
    }
  }
  if (ec) return Error("cannot read SRC " + quote_name(src.string()) + ": " + sys_text(ec));

  if (!problems.empty()) {
    std::sort(problems.begin(), problems.end());
    std::string text = "cannot publish " + std::to_string(problems.size()) + " name" + (problems.size() > 1 ? "s" : "") + ": ";
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return Error(text);
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  return {};
}

struct PreviousRepository {
  NumberMap white;
  Lines black;
};

Error read_previous(const std::string& dir, PreviousRepository& prev) {
  Lines lines;
  if (Error e = ReadLines((fs::path(dir) / whitelist_name).string(), lines, any_file_size))
    return Error("--previous " + quote_name(dir) + " holds no readable whitelist: " + e.text());
  LinesToMapStringInt(lines, prev.white);
  const std::string black = (fs::path(dir) / blacklist_name).string();
  if (fs::exists(black)) {
    if (Error e = ReadLines(black, prev.black, any_file_size)) return Error("cannot read the previous blacklist: " + e.text());
  }
  return {};
}

std::size_t depth(const std::string& key) { return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')); }

// What users must delete: files published before and gone now, the folders that held only
// them, and what the previous blacklist named (users may skip a version). Nothing whose
// name matches, in any case, a file or folder published now. Deeper paths come first, so a
// folder is removed after the files in it (the updater removes only empty folders).
Lines make_blacklist(const PreviousRepository& prev, const std::vector<SourceFile>& files) {
  std::set<std::string> now;
  for (const SourceFile& f : files) {
    now.insert(fold_case(f.key));
    for (std::size_t slash = f.key.find('/'); slash != std::string::npos; slash = f.key.find('/', slash + 1))
      now.insert(fold_case(f.key.substr(0, slash)));
  }
  std::set<std::string> gone;
  auto consider = [&](const std::string& path) {
    if (!path.empty() && !now.contains(fold_case(path))) gone.insert(path);
  };
  for (const auto& [key, crc] : prev.white) {
    consider(key);
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
      consider(key.substr(0, slash));
  }
  for (const std::string& line : prev.black) consider(line);

  Lines out(gone.begin(), gone.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return out;
}

// Removes the half-built folder unless it was moved into place.
class TempFolder {
 public:
  explicit TempFolder(fs::path p) : path_(std::move(p)) {}
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

Error write_lines(const fs::path& file, const Lines& lines) { return replace_file(file.string(), list_text(lines)); }

// The file's CRC-32, and its block index in `dest` when it is big enough and indexes are
// wanted: both from one read of the file.
Error checksum_and_index(const fs::path& file, const std::string& key, std::uintmax_t size, const fs::path& dest,
                         bool index_wanted, std::uint32_t& crc, BuildSummary& summary) {
  if (!index_wanted || size < block_index_min_bytes) {
    const CrcResult r = CRC32FromFile(file.string());
    if (r.error) return Error("cannot read " + quote_name(key) + ": " + r.error.text());
    crc = r.crc;
    return {};
  }
  BlockIndex index;
  if (Error e = build_block_index(file.string(), index)) return Error("cannot read " + quote_name(key) + ": " + e.text());
  crc = index.crc;
  const fs::path to = dest / fs::path(block_index_key(key));
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  Error e = ec ? Error(sys_text(ec)) : replace_file(to.string(), format_block_index(index));
  if (e) return Error("cannot write the block index of " + quote_name(key) + ": " + e.text());
  ++summary.block_indexes;
  return {};
}

// `manifest`, when given, gets every file's size, CRC-32 and strong hash.
Error copy_and_list(const std::vector<SourceFile>& files, const fs::path& dest, bool block_indexes,
                    BuildSummary& summary, const BuildProgress& progress, Manifest* manifest) {
  Lines white, sizes;
  auto last_report = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SourceFile& f = files[i];
    const fs::path to = dest / fs::path(f.key);
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!ec) fs::copy_file(f.from, to, ec);
    if (ec) return Error("cannot copy " + quote_name(f.key) + ": " + sys_text(ec));
    // Checksum, size and index come from the copy: they describe exactly what gets served.
    const std::uintmax_t size = fs::file_size(to, ec);
    if (ec) return Error("cannot read the size of " + quote_name(f.key) + ": " + sys_text(ec));
    std::uint32_t crc = 0;
    if (Error e = checksum_and_index(to, f.key, size, dest, block_indexes, crc, summary)) return e;
    if (manifest) {
      const DigestResult hash = digest_of_file(to.string());
      if (hash.error) return Error("cannot read " + quote_name(f.key) + ": " + hash.error.text());
      manifest->files[f.key] = {static_cast<std::int64_t>(size), crc, hash.digest};
    }
    white.push_back(list_line(f.key, crc));
    sizes.push_back(list_line(f.key, size));
    summary.bytes += static_cast<std::int64_t>(size);
    if (progress && std::chrono::steady_clock::now() - last_report > std::chrono::seconds(1)) {
      progress(i + 1, files.size());
      last_report = std::chrono::steady_clock::now();
    }
  }
  summary.files = files.size();
  if (Error e = write_lines(dest / whitelist_name, white)) return e;
  return write_lines(dest / sizeslist_name, sizes);
}

// The sequence number of a manifest published before in `dir`, 0 when there is none.
std::uint64_t previous_sequence(const fs::path& dir) {
  std::string bytes;
  Manifest m;
  if (read_file((dir / manifest_name).string(), max_manifest_bytes, bytes) || parse_manifest(bytes, m)) return 0;
  return m.sequence;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Writes the manifest of the folder built in `dest`, and its signature when signing. The sequence number
// grows past the one published before in OUT or --previous, and past the clock's seconds,
// so that a build into a fresh folder still supersedes the last one.
Error sign_repository(const BuildOptions& o, const fs::path& out, const fs::path& dest, Manifest& m,
                      BuildSummary& summary) {
  const std::int64_t now = now_seconds();
  std::uint64_t before = previous_sequence(out);
  if (!o.previous.empty()) before = std::max(before, previous_sequence(o.previous));
  m.sequence = std::max<std::uint64_t>(before + 1, static_cast<std::uint64_t>(now));
  m.expires = now + std::int64_t{o.expires_days} * 86400;
  m.version = o.version;
  if (Error e = write_manifest(dest.string(), m, o.sign, o.rotate_from, now)) return e;
  summary.sequence = m.sequence;
  summary.expires = m.expires;
  return {};
}

// Puts the finished folder where OUT is, moving an old OUT aside until the new one is in.
Error swap_into_place(TempFolder& built, const fs::path& out) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(out, ec))) {
    fs::rename(built.path(), out, ec);
    if (ec) return Error("cannot move the new repository to " + quote_name(out.string()) + ": " + sys_text(ec));
    built.release();
    return {};
  }
  const fs::path old = out.parent_path() / ("." + out.filename().string() + ".old-" + std::to_string(process_id()));
  fs::remove_all(old, ec);
  fs::rename(out, old, ec);
  if (ec) return Error("cannot move the old repository " + quote_name(out.string()) + " aside: " + sys_text(ec));
  fs::rename(built.path(), out, ec);
  if (ec) {
    std::error_code back;
    fs::rename(old, out, back);
    return Error("cannot move the new repository to " + quote_name(out.string()) + ": " + sys_text(ec));
  }
  built.release();
  fs::remove_all(old, ec);
  return {};
}

}  // namespace

Error build_repository(const BuildOptions& o, BuildSummary& summary, const BuildProgress& progress) {
  summary = {};
  if (Error e = check_options(o)) return e;
  Places places;
  if (Error e = resolve_places(o, places)) return e;
  PreviousRepository prev;
  if (!o.previous.empty()) {
    if (Error e = read_previous(o.previous, prev)) return e;
  }
  std::vector<SourceFile> files;
  if (Error e = collect_files(places.src, files)) return e;

  // Built beside OUT, on the same file system, so the final move is a rename.
  TempFolder temp(places.out.parent_path() / ("." + places.out.filename().string() + ".building-" + std::to_string(process_id())));
  std::error_code ec;
  fs::remove_all(temp.path(), ec);
  fs::create_directory(temp.path(), ec);
  if (ec) return Error("cannot create " + quote_name(temp.path().string()) + ": " + sys_text(ec));

  Manifest manifest;
  const bool manifest_wanted = o.sign || o.manifest;
  if (Error e = copy_and_list(files, temp.path(), o.block_indexes, summary, progress, manifest_wanted ? &manifest : nullptr))
    return e;
  const Lines black = make_blacklist(prev, files);
  summary.blacklisted = black.size();
  // Written even when empty: an updater that finds no blacklist keeps applying the one it saw last.
  if (Error e = write_lines(temp.path() / blacklist_name, black)) return e;
  const ConfigMap config{{"name", o.name},
                         {"module", o.module},
                         {"zone", o.zone},
                         {"version", o.version},
                         {"locked", o.locked ? "true" : "false"}};
  if (Error e = WriteConfig((temp.path() / local_config_name).string(), config)) return e;
  if (manifest_wanted)
    if (Error e = sign_repository(o, places.out, temp.path(), manifest, summary)) return e;
  return swap_into_place(temp, places.out);
}
