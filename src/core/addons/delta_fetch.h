#pragma once
// A changed file fetched by its blocks: the repository's block index tells which blocks of
// the new file the old one already holds, and only the others come over the network.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "addons/services.h"
#include "base/coroutine.h"
#include "base/error.h"
#include "net/http.h"

// Ranges of the new file separated by at most this many bytes that the old file holds are
// asked for in one request: fetching them again costs less than another request.
inline constexpr std::uint64_t span_gap_merged = 64 * 1024;

// Fetches the listed file `key` (from `base_url`) into `path`, where an older version of it
// lies, by its changed blocks. `what` must give the file's CRC-32 and size. The new file is
// assembled in the target's partial beside the old one (its blocks copied from the old
// file, the others written as they arrive) and takes its place only once its size, CRC-32
// and signed hash, if any, match over the whole file. A delta cut short (a cancel, a
// transfer that broke, the program quit or killed) keeps its partial with the record of the
// spans done; the next delta of the same file copies and fetches only the rest, by ranges
// alone when the index is out of reach, and `what.kept` hears the bytes kept. Any other
// trouble (no index, an index damaged or for another version, a server that does not answer
// ranges as asked, a mismatch at the end) fetches the file whole with fetch_file instead,
// once, and logs why; so does a partial of the file begun whole. The old file stays as it
// was until the new one takes its place. `fetched` hears the bytes the file took from the
// network: its index and ranges, and the whole file when it came whole.
// `to_fetch`, when given, hears by how much the bytes still to come over the network change
// (by the bytes found locally or kept, taken back if the delta fails), so that progress and
// time left measure what is fetched.
using FetchBytesChange = std::function<void(std::int64_t change)>;
Task<Error> fetch_changed_file(const AddonServices& svc, const std::string& folders_root, const std::string& path,
                               const std::string& base_url, const std::string& key, const FileFetch& what,
                               std::stop_token cancel, std::uint64_t& fetched,
                               const FetchBytesChange& to_fetch = nullptr);
