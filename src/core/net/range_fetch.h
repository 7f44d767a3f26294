#pragma once
// Parts of one file fetched with HTTP range requests, several at once, each part written
// where it belongs in the file as its bytes arrive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/coroutine.h"
#include "base/error.h"
#include "base/executor.h"
#include "net/http_client.h"
#include "net/partial.h"

// Takes bytes that belong at `offset` of the file, on a transfer thread; an error ends the
// fetch with that error.
using SpanWriter = std::function<Error(std::uint64_t offset, std::string_view bytes)>;

struct SpansFetch {
  std::vector<ByteSpan> spans;  // in order, none empty, within the file
  std::uint64_t file_size = 0;  // the size the server's answers must give the file
  // Progress: gains each piece as it arrives (never loses it: the caller knows what the
  // bytes were for, and takes them back if they come to nothing).
  std::atomic<std::int64_t>* received = nullptr;
};

// How many parts of one file are fetched at once, each in its own turn under the download
// limit.
inline constexpr int spans_at_once = 4;

// What came of a fetch of spans, whatever its outcome.
struct SpansFetched {
  std::uint64_t bytes = 0;  // that arrived
  // It failed because a transfer broke (twice) or was cut short, not because an answer was
  // refused: the bytes written are good, and the rest may be asked for later.
  bool broke = false;
};

// Fetches the spans of the file at `url`. The first answer's validator (its strong ETag, or
// its Last-Modified date) goes with every later request as If-Range, so that every part
// comes from one copy of the file: a server whose copy changed meanwhile answers with the
// whole file, which is refused like any answer that is not "206" with exactly the part
// asked for. A part whose transfer breaks is asked for again once, from the byte it
// reached. The first failure stops the other parts and is returned.
Task<Error> fetch_spans(HttpClient& client, Executor& steps, const std::string& url, const SpansFetch& what,
                        const SpanWriter& write, SpansFetched& fetched, std::stop_token cancel = {});
