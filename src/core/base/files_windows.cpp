// The file layer on Windows: UTF-8 inside the program, UTF-16 at the system's boundary,
// and absolute "\\?\" names so that folders deeper than 260 characters work.
#include <windows.h>

#include <utility>
#include <vector>

#include "base/files.h"
#include "base/files_system.h"
#include "base/paths.h"
#include "base/windows_text.h"

namespace {

HANDLE as_handle(FileHandle f) { return reinterpret_cast<HANDLE>(f); }
FileHandle as_file(HANDLE h) { return reinterpret_cast<FileHandle>(h); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A program that holds a file open without letting others delete it (X-Plane with a
// scenery file loaded) makes a replace fail with "access denied", the same as a read-only
// file would: whether the file can be opened for deletion tells the two apart.
bool held_open_elsewhere(const std::string& path) {
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// A regular file on a disk: no folder, pipe or device.
bool is_regular(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

Error write_handle(HANDLE h, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), ask, &wrote, nullptr)) return windows_error(::GetLastError(), "write", path);
    bytes.remove_prefix(wrote);
  }
  return {};
}

}  // namespace

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

Error open_for_reading(const std::string& path, FileHandle& out, OpenFailure* why) {
  // Others may go on reading, writing or even replacing the file while it is read; a
  // folder opens too (reading it then fails), as on other systems.
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  out = as_file(h);
  if (h != INVALID_HANDLE_VALUE) return {};
  const DWORD err = ::GetLastError();
  if (why) {
    const bool refused = err == ERROR_INVALID_NAME || err == ERROR_FILENAME_EXCED_RANGE || err == ERROR_BAD_PATHNAME;
    // A path through a file reads as a missing folder here; path_exists tells them apart.
    const bool in_the_way = err == ERROR_PATH_NOT_FOUND && path_exists(path);
    *why = refused ? OpenFailure::NameRefused : in_the_way ? OpenFailure::FileInTheWay : OpenFailure::Other;
  }
  return windows_error(err, "open", path);
}

// The documented calls open no file by a name relative to an open folder, so here every
// file of a check is opened by its full name.
Error open_folder(const std::string& path, FileHandle& out) {
  out = no_file;
  return Error("opening " + path + " to read the files below it: not on this system");
}

Error open_for_reading_below(FileHandle, const std::string& folder_path, const std::string& relative,
                             FileHandle& out, OpenFailure* why) {
  return open_for_reading(folder_path + '/' + relative, out, why);
}

Error read_some(FileHandle f, void* buf, std::size_t size, std::size_t& got, const std::string& path) {
  DWORD n = 0;
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(as_handle(f), buf, ask, &n, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) {
      got = 0;
      return {};
    }
    return windows_error(err, "read", path);
  }
  got = n;
  return {};
}

void close_file(FileHandle f) {
  if (f != no_file) ::CloseHandle(as_handle(f));
}

// Asked for when the file is opened (FILE_FLAG_SEQUENTIAL_SCAN).
void expect_sequential_reads(FileHandle) {}

Error open_for_appending(const std::string& path, FileHandle& out) {
  // Appending access: every write lands at the end, as O_APPEND. Others may read the log
  // while the program runs.
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share_all, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  out = as_file(h);
  if (h == INVALID_HANDLE_VALUE) return windows_error(::GetLastError(), "open", path);
  return {};
}

Error write_all(FileHandle f, std::string_view bytes, const std::string& path) {
  return write_handle(as_handle(f), bytes, path);
}

bool path_exists(const std::string& path) {
  if (::GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND) return false;
  if (err != ERROR_PATH_NOT_FOUND) return true;
  // A name that leads through a file ("a.txt/b") is an error, as on POSIX systems, not a
  // missing file: a file stands where a folder should be.
  for (std::string up = parent_path(path); up != path && up != "."; ) {
    const DWORD attributes = ::GetFileAttributesW(long_path(up).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    std::string next = parent_path(up);
    if (next == up) break;
    up = std::move(next);
  }
  return false;
}

bool is_regular_file(const std::string& path) {
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool regular = is_regular(h);
  ::CloseHandle(h);
  return regular;
}

bool file_id(const std::string& path, FileId& out) {
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return false;
  out = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return true;
}

namespace {

// FILETIME counts 100 ns from 1601; stamps count nanoseconds from 1970.
std::int64_t nanoseconds(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; }

std::optional<FileStamp> stamp_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times))
    return std::nullopt;
  FileStamp s;
  s.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  s.modified_ns = nanoseconds(times.LastWriteTime);
  s.changed_ns = nanoseconds(times.ChangeTime);
  s.id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  s.regular = ::GetFileType(h) == FILE_TYPE_DISK &&
              !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  // FAT numbers its files by where they sit and keeps no change time: nothing stays
  // with a file there.
  s.stable_id = s.id.node != 0 && times.ChangeTime.QuadPart != 0;
  return s;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  // The name itself: a link or junction is described, not what it leads to.
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<FileStamp> s = stamp_of(h);
  ::CloseHandle(h);
  return s;
}

// Never reached while open_folder refuses; the full name serves all the same.
std::optional<FileStamp> file_stamp_below(FileHandle, const std::string& folder_path, const std::string& relative) {
  return file_stamp(folder_path + '/' + relative);
}

std::optional<FileStamp> open_file_stamp(FileHandle f) {
  if (f == no_file) return std::nullopt;
  return stamp_of(as_handle(f));
}

Error open_whole_file(const std::string& path, std::uint64_t max_bytes, FileHandle& out) {
  if (Error e = open_for_reading(path, out)) return e;
  LARGE_INTEGER size;
  Error refused;
  if (!is_regular(as_handle(out))) {
    refused = not_regular(path);
  } else if (!::GetFileSizeEx(as_handle(out), &size)) {
    refused = windows_error(::GetLastError(), "stat", path);
  } else if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    refused = larger_than(path, max_bytes);
  }
  if (refused) close_file(std::exchange(out, no_file));
  return refused;
}

Error write_in_place(const std::string& path, std::string_view bytes, Error refused) {
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return refused;
  Error e;
  if (!is_regular(h)) {
    e = not_regular(path);
  } else if (!::SetEndOfFile(h)) {  // the position is still 0: truncates
    e = windows_error(::GetLastError(), "truncate", path);
  } else if (!(e = write_handle(h, bytes, path)) && !::FlushFileBuffers(h)) {
    e = windows_error(::GetLastError(), "write", path);
  }
  ::CloseHandle(h);
  return e;
}

Error AtomicFile::create(const std::string& target) {
  discard();
  target_ = target;
  DWORD err = ERROR_SUCCESS;
  // A name left behind by a crashed run is skipped, never reused.
  for (int attempt = 0; fd_ == no_file && attempt < 100; ++attempt) {
    tmp_ = temporary_name(target);
    // Readable too: a signed file is hashed from what was written, off the transfer thread.
    const HANDLE h = ::CreateFileW(long_path(tmp_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) fd_ = as_file(h);
    else if ((err = ::GetLastError()) != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (fd_ == no_file) {
    tmp_.clear();
    return windows_error(err, "open", target);
  }
  return {};
}

Error AtomicFile::commit(bool durable) {
  if (durable && !::FlushFileBuffers(as_handle(fd_))) {
    const DWORD err = ::GetLastError();
    discard();
    return windows_error(err, "write", target_);
  }
  ::CloseHandle(as_handle(std::exchange(fd_, no_file)));
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (!::MoveFileExW(long_path(tmp_).c_str(), long_path(target_).c_str(), flags)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && held_open_elsewhere(target_)) err = ERROR_SHARING_VIOLATION;
    discard();
    return windows_error(err, "rename", target_);
  }
  tmp_.clear();
  return {};
}

// Windows has no call that begins the writing without waiting for it: the update's flush at
// its end does it all.
void AtomicFile::begin_writeback() {}

void AtomicFile::discard() {
  if (fd_ != no_file) ::CloseHandle(as_handle(std::exchange(fd_, no_file)));
  if (!tmp_.empty()) ::DeleteFileW(long_path(tmp_).c_str());
  tmp_.clear();
}

Error AtomicFile::open_kept(const std::string& target, const std::string& name) {
  discard();
  target_ = target;
  // The link itself is opened, never what it leads to, and then refused.
  const HANDLE h = ::CreateFileW(long_path(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windows_error(::GetLastError(), "open", name);
  BY_HANDLE_FILE_INFORMATION info;
  if (!is_regular(h) || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(h);
    return not_regular(name);
  }
  fd_ = as_file(h);
  tmp_ = name;
  return {};
}

Error AtomicFile::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    // On a handle opened for plain (not overlapped) writes, the offset makes the write
    // positional and it still ends before WriteFile returns.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD wrote = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(as_handle(fd_), bytes.data(), ask, &wrote, &at))
      return windows_error(::GetLastError(), "write", tmp_);
    bytes.remove_prefix(wrote);
    offset += wrote;
  }
  return {};
}

Error AtomicFile::resume_at(std::uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(as_handle(fd_), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(as_handle(fd_)))
    return windows_error(::GetLastError(), "truncate", tmp_);
  return {};
}

Error AtomicFile::rewind() {
  LARGE_INTEGER at;
  at.QuadPart = 0;
  if (!::SetFilePointerEx(as_handle(fd_), at, nullptr, FILE_BEGIN)) return windows_error(::GetLastError(), "seek", tmp_);
  return {};
}

void AtomicFile::keep() {
  if (fd_ != no_file) ::CloseHandle(as_handle(std::exchange(fd_, no_file)));
  tmp_.clear();
}

Error free_space(const std::string& path, std::uint64_t& bytes) {
  // What this user may still use, quotas counted: the first of the three numbers.
  // A "\\?\" folder name must end with its separator here.
  std::wstring folder = long_path(path);
  if (!folder.empty() && folder.back() != L'\\') folder.push_back(L'\\');
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
    return windows_error(::GetLastError(), "free space", path);
  bytes = available.QuadPart;
  return {};
}

Error flush_to_disk(FileHandle, const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    const HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;  // gone since, or held by another program
    const bool flushed = ::FlushFileBuffers(h);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!flushed) return windows_error(err, "flush", path);
  }
  return {};
}

std::size_t remove_temporary_files(const std::string& folder, std::vector<std::string>* partials, SweepScope scope) {
  std::size_t removed = 0;
  FILETIME now_time;
  ::GetSystemTimeAsFileTime(&now_time);
  const auto ticks = [](const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  const std::int64_t now = ticks(now_time);
  std::vector<std::string> pending{folder};
  for (bool first = true; !pending.empty(); first = false) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileExW(long_path(dir + "\\*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) continue;
    std::vector<ReservedFile> reserved;
    do {
      const std::string name = utf8_text(entry.cFileName);
      if (name == "." || name == "..") continue;
      // A link or junction is never entered nor removed: the walk stays inside.
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (name != undo_folder_name && scope != SweepScope::top_only) pending.push_back(dir + "\\" + name);
      } else if (is_reserved_name(name) && !(first && scope == SweepScope::below_top)) {
        // The file time counts in 100 ns steps.
        reserved.push_back({name, (now - ticks(entry.ftLastWriteTime)) / 10000000});
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    std::vector<std::string> kept;
    for (const std::string& name : doomed_files(reserved, kept))
      removed += ::DeleteFileW(long_path(dir + "\\" + name).c_str()) != 0;
    if (partials)
      for (const std::string& name : kept) partials->push_back(dir + "\\" + name);
  }
  return removed;
}

Error FileLock::take(const std::string& path, Outcome& outcome) {
  release();
  const HANDLE h = ::CreateFileW(long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windows_error(::GetLastError(), "open", path);
  if (!is_regular(h)) {
    ::CloseHandle(h);
    return not_regular(path);
  }
  // The lock belongs to this handle: another open of the file, here or in another
  // process, is refused while it is held, and the system lets go when the process ends.
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) return windows_error(err, "lock", path);
    outcome = Outcome::HeldElsewhere;
    return {};
  }
  fd_ = as_file(h);
  outcome = Outcome::Taken;
  return {};
}

void FileLock::release() {
  if (fd_ != no_file) ::CloseHandle(as_handle(std::exchange(fd_, no_file)));
}
