// The file layer's rules that hold on every system; the system calls are in
// files_posix.cpp and files_windows.cpp.
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "base/files_system.h"
#include "base/paths.h"

namespace {

// "1 MiB", "64 KiB", "1000 bytes": a limit as the refusal names it.
std::string limit_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = 1024 * kib;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Where the name of `target` begins.
std::size_t name_start(const std::string& target) {
  return target.find_last_of(native_path_style == PathStyle::Windows ? "/\\" : "/") + 1;
}

// "<digits>-<digits>", the unique part of a temporary name.
bool is_unique_part(std::string_view s) {
  const auto all_digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t dash = s.find('-');
  return dash != std::string_view::npos && all_digits(s.substr(0, dash)) && all_digits(s.substr(dash + 1));
}

// The file that `path` names once the links it is (a chain of them, perhaps) are followed;
// a link's relative target counts from the link's folder. The target need not exist.
Error follow_links(const std::string& path, std::string& out) {
  namespace fs = std::filesystem;
  fs::path p = fs_path(path);
  // As many links as the system itself follows before it gives up.
  for (int links = 0; links <= 40; ++links) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) {
      out = utf8_path(p);
      return {};
    }
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) return Error::system(ec.value(), "readlink", path);
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return Error::system(ELOOP, "open", path);
}

}  // namespace

std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_path(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

Error larger_than(const std::string& path, std::uint64_t max_bytes) {
  return Error(path + " is larger than " + limit_text(max_bytes));
}

Error not_regular(const std::string& path) { return Error(path + " is not a regular file"); }

// The process id keeps two runs apart, a random number two writers of one run; a name that
// is taken all the same is skipped by the exclusive create.
std::string temporary_name(const std::string& target) {
  // Each thread seeds its own generator once: a seed from the system for every file is a
  // tenth of a small file's cost.
  thread_local std::mt19937 random{std::random_device{}()};
  const std::size_t cut = name_start(target);
  // Cut long names short: the prefix and suffix must not push the name past the system's limit.
  std::string name = target.substr(0, cut);
  name += reserved_prefix;
  name.append(target, cut, 200);
  name += '~';
  name += std::to_string(process_id());
  name += '-';
  name += std::to_string(random());
  name += temporary_suffix;
  return name;
}

namespace {

// ".quillmarten~<name><suffix>", the name at most as long as a temporary's may be.
bool is_kept_name(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(reserved_prefix) || !name.ends_with(suffix)) return false;
  const std::size_t around = reserved_prefix.size() + suffix.size();
  return name.size() > around && name.size() - around <= 200;
}

}  // namespace

std::string partial_name(const std::string& target) {
  const std::size_t cut = name_start(target);
  if (target.size() - cut > 200 || cut == target.size()) return {};
  return target.substr(0, cut) + std::string(reserved_prefix) + target.substr(cut) + std::string(partial_suffix);
}

std::string resume_record_name(const std::string& partial) {
  return partial.substr(0, partial.size() - partial_suffix.size()) + std::string(resume_suffix);
}

bool is_partial_name(std::string_view name) { return is_kept_name(name, partial_suffix); }
bool is_resume_record_name(std::string_view name) { return is_kept_name(name, resume_suffix); }

std::vector<std::string> doomed_files(const std::vector<ReservedFile>& files, std::vector<std::string>& kept) {
  std::vector<std::string> doomed;
  const auto find = [&files](const std::string& name) {
    return std::find_if(files.begin(), files.end(), [&name](const ReservedFile& f) { return f.name == name; });
  };
  for (const ReservedFile& f : files) {
    if (is_temporary_name(f.name)) {
      doomed.push_back(f.name);
    } else if (is_partial_name(f.name)) {
      // A partial lives as long as it is written to; its record is written only when it starts.
      const bool recorded = find(resume_record_name(f.name)) != files.end();
      if (recorded && f.age_seconds <= partial_max_age_seconds)
        kept.push_back(f.name);
      else
        doomed.push_back(f.name);
    } else if (is_resume_record_name(f.name)) {
      const std::string partial =
          f.name.substr(0, f.name.size() - resume_suffix.size()) + std::string(partial_suffix);
      const auto it = find(partial);
      if (it == files.end() || it->age_seconds > partial_max_age_seconds) doomed.push_back(f.name);
    }
  }
  return doomed;
}

Error AtomicFile::read_from_start(const std::function<void(std::string_view)>& feed, std::uint64_t& bytes) {
  bytes = 0;
  if (Error e = rewind()) return e;
  // Not zeroed: an update reads back thousands of files, most far smaller than the buffer.
  constexpr std::size_t buffer_size = 256 * 1024;
  const auto buf = std::make_unique_for_overwrite<char[]>(buffer_size);
  for (;;) {
    std::size_t got = 0;
    if (Error e = read_some(fd_, buf.get(), buffer_size, got, tmp_)) return e;
    if (got == 0) return {};
    feed(std::string_view(buf.get(), got));
    bytes += got;
  }
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(fs_path(path), ec);
}

Error make_folders_below(const std::string& root, const std::string& folder) {
  const std::string top = clean_path(root), path = clean_path(folder);
  if (!is_inside(top, path)) return Error::system(ENOENT, "mkdir", folder);
  const char* separators = native_path_style == PathStyle::Windows ? "/\\" : "/";
  // From the root down, one folder a call; the ones there already cost a refused call each.
  for (std::size_t end = top.size() + 1; end <= path.size(); ++end) {
    end = std::min(path.find_first_of(separators, end), path.size());
    const std::string made = path.substr(0, end);
    std::error_code ec;
    std::filesystem::create_directory(fs_path(made), ec);
    if (ec) return Error::system(ec.value(), "mkdir", made);
  }
  return {};
}

std::string working_directory() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : utf8_path(p);
}

bool change_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::current_path(fs_path(dir), ec);
  return !ec;
}

Error read_up_to(FileHandle f, char* buf, std::size_t size, std::size_t& got, const std::string& path) {
  got = 0;
  while (got < size) {
    std::size_t n = 0;
    if (Error e = read_some(f, buf + got, size - got, n, path)) return e;
    if (n == 0) break;
    got += n;
  }
  return {};
}

Error read_chunks(const std::string& path, std::uint64_t max_bytes,
                  const std::function<bool(std::string_view)>& feed) {
  FileHandle f;
  if (Error e = open_whole_file(path, max_bytes, f)) return e;
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  Error err;
  for (;;) {
    std::size_t got = 0;
    if (read_some(f, buf.data(), buf.size(), got, path) || got == 0) break;
    // The file grew since it was opened.
    if ((total += got) > max_bytes) {
      err = larger_than(path, max_bytes);
      break;
    }
    if (!feed(std::string_view(buf.data(), got))) break;
  }
  close_file(f);
  return err;
}

Error read_file(const std::string& path, std::uint64_t max_bytes, std::string& out) {
  out.clear();
  FileHandle f;
  if (Error e = open_whole_file(path, max_bytes, f)) return e;
  char buf[4096];
  Error err;
  for (;;) {
    std::size_t got = 0;
    if ((err = read_some(f, buf, sizeof buf, got, path)) || got == 0) break;
    if (out.size() + got > max_bytes) {
      err = larger_than(path, max_bytes);
      break;
    }
    out.append(buf, got);
  }
  close_file(f);
  if (err) out.clear();
  return err;
}

bool is_reserved_name(std::string_view element) {
  if (element.size() < reserved_prefix.size()) return false;
  return std::equal(reserved_prefix.begin(), reserved_prefix.end(), element.begin(), [](char r, char c) {
    return r == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  });
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(reserved_prefix) || !name.ends_with(temporary_suffix)) return false;
  name.remove_prefix(reserved_prefix.size());
  name.remove_suffix(temporary_suffix.size());
  // "<name>~<pid>-<n>", the name not empty
  const std::size_t tilde = name.rfind('~');
  return tilde != std::string_view::npos && tilde > 0 && is_unique_part(name.substr(tilde + 1));
}

Error replace_file(const std::string& path, std::string_view bytes) {
  // Renaming over a link would make it a plain file and leave its target stale.
  std::string target;
  if (Error e = follow_links(path, target)) return e;
  AtomicFile f;
  if (Error e = f.create(target)) return write_in_place(target, bytes, std::move(e));
  if (Error e = f.write(bytes)) return e;
  return f.commit(true);
}
