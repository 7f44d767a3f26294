#pragma once
// What the portable part of the file layer (files_common.cpp) asks of each system's part
// (files_posix.cpp, files_windows.cpp), and the refusals both word alike.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

// Opens a file that is to be read whole. A pipe or a device never ends and a huge file
// would be held in memory, so only a regular file within the limit is taken.
Error open_whole_file(const std::string& path, std::uint64_t max_bytes, FileHandle& out);

// Rewrites a regular file where it is, truncated first; `refused` is returned when the file
// cannot be opened for writing at all.
Error write_in_place(const std::string& path, std::string_view bytes, Error refused);

// The name of a new temporary file beside `target`.
std::string temporary_name(const std::string& target);

// "<path> is larger than 1 MiB", "<path> is not a regular file".
Error larger_than(const std::string& path, std::uint64_t max_bytes);
Error not_regular(const std::string& path);

// A file with a reserved name in one folder, as the sweep lists it.
struct ReservedFile {
  std::string name;
  std::int64_t age_seconds = 0;  // since it was last written
};
// Of those, the names the sweep removes; the partials it keeps are added to `kept`.
std::vector<std::string> doomed_files(const std::vector<ReservedFile>& files, std::vector<std::string>& kept);
