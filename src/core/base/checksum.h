#pragma once
// CRC-32 (IEEE 802.3, as in zip and PNG) and byte counts for display.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"

// Continues a CRC-32 over more bytes; start with crc = 0.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len);

struct CrcResult {
  std::uint32_t crc = 0;
  Error error;
};
// Streams the file in chunks: memory stays bounded whatever its size.
CrcResult CRC32FromFile(const std::string& path);
// The same for a file the caller has already opened for reading; `path` names it in the
// error and the log line, `size_at_open` is its size from its stamp, when taken. The
// descriptor is closed in every case.
CrcResult CRC32FromFd(FileHandle f, const std::string& path, std::optional<std::uint64_t> size_at_open = {});

std::string NiceSize(std::int64_t sz);
