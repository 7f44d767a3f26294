#pragma once
// Everything taken from the network passes through these two blocking fetches.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/textfiles.h"

inline constexpr const char* user_agent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0";

// Fetches a text object and returns its lines (read by the ReadLines rules).
Error DownloadStrings(const std::string& url, Lines& out);
// Fetches a file to filePath through a temporary file beside it, renamed over the target
// only when complete. When expected_crc is given, the body's CRC-32 must match it.
Error DownloadToFile(const std::string& filePath, const std::string& url,
                     std::optional<std::uint32_t> expected_crc = std::nullopt);
