#pragma once
// Everything taken from the network passes through these fetches.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/textfiles.h"

inline constexpr const char* user_agent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0";

// A fetch that receives no byte for this many seconds fails; a slow transfer that keeps
// moving never does, and there is no deadline for a whole transfer. libcurl measures the
// rate over its last few seconds, so the abort comes up to about five seconds later.
// 60 by default; tests lower it. Applies to fetches that start afterwards.
void set_http_stall_seconds(int seconds);

// A TLS handshake that takes longer than this many seconds after the TCP connect fails the
// fetch; the 30 s connect limit still bounds the two together. 10 by default; tests lower
// it.
void set_http_handshake_seconds(int seconds);

// Fetches a text object and returns its lines (read by the ReadLines rules).
Error DownloadStrings(const std::string& url, Lines& out);
// Fetches a file to filePath through a temporary file beside it, renamed over the target
// only when complete. When expected_crc is given, the body's CRC-32 must match it.
Error DownloadToFile(const std::string& filePath, const std::string& url,
                     std::optional<std::uint32_t> expected_crc = std::nullopt);

// Hears how a download ended, on one of the HTTP client's transfer threads (at once on the
// caller's when the address is bad or the client has stopped). It must not block, and
// must never wait for a fetch: that fetch would need the very same thread.
using DownloadDone = std::function<void(Error)>;

// DownloadToFile without the wait: returns at once, and `done` hears the outcome once the
// file is in place, or the temporary file removed. Many files download at once this way
// without a thread each.
void DownloadToFileAsync(const std::string& filePath, const std::string& url, std::optional<std::uint32_t> expected_crc,
                         DownloadDone done);

// Runs `fn` on a transfer thread once `delay` has passed (at once on the caller's when
// the client has stopped): a pause between two attempts that holds no thread. The same
// rules as for a DownloadDone apply to it.
void http_run_later(std::chrono::milliseconds delay, std::function<void()> fn);
