#pragma once
// Everything taken from the network passes through these fetches.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/coroutine.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/maps.h"
#include "net/http_client.h"

class KeptCopy;  // net/kept_copy.h

// How the error of a download whose body does not match its listed CRC-32 begins.
inline constexpr std::string_view crc_mismatch_text = "CRC-32 mismatch";
// And of one whose body does not match its strong hash.
inline constexpr std::string_view digest_mismatch_text = "SHA-256 mismatch";

// The most a text object fetched whole may hold.
inline constexpr std::size_t max_text_bytes = std::size_t{1} << 20;

// A stop asked of `cancel` ends any of the fetches below at once with the error "cancelled".

// Fetches a text object and returns its lines (read by the ReadLines rules); one larger
// than max_text_bytes fails.
Error DownloadStrings(HttpClient& client, const std::string& url, Lines& out, std::stop_token cancel = {});

// Takes each piece of a body as it arrives, on a transfer thread while the fetch waits;
// an error it returns ends the transfer, and the fetch returns that error.
using BodyPieces = std::function<Error(std::string_view piece)>;
// Fetches an object and hands its body on as it streams in, holding none of it: for
// objects whose reader keeps only what it parses. Counted as a running download.
Error DownloadPieces(HttpClient& client, const std::string& url, const BodyPieces& pieces,
                     std::stop_token cancel = {});

// Fetches a file to filePath through a temporary file beside it, renamed over the target
// only when complete. The folders it needs are made below `folders_root` only, which must
// lie above it: never that folder itself, nor anything above it. When expected_crc is given, the body's CRC-32 must match it; when
// expected_size is, the body must have that many bytes, and a body that grows past them
// is cut off at once.
Error DownloadToFile(HttpClient& client, const std::string& folders_root, const std::string& filePath,
                     const std::string& url, std::optional<std::uint32_t> expected_crc = std::nullopt,
                     std::optional<std::uint64_t> expected_size = std::nullopt, std::stop_token cancel = {});

// The same three without a thread waiting: the job that awaits one gives its thread back
// while the transfer runs, and goes on on `steps` once it has ended. Only the body's bytes
// are handled on the transfer thread; the file's folder and its temporary are made, and
// the finished file put in place, on `steps`. `received`, when given, gains each piece of
// a file's body as it arrives and loses them all again if the download fails, so that a
// progress count never holds a file twice.
// `long_line`, when given, tells whether a line longer than max_line_bytes ended the text
// early (the lines before it are kept, as in a file).
// With `kept`, the fetch asks the server whether the copy kept there for `url` is still
// its own, and on "not modified" reads that copy instead of a body, into the same reader;
// any other answer is read as usual and written into a new copy, which kept->keep() puts
// in place once the caller has taken the object whole. A copy that turns out unreadable
// after the server's answer is fetched again, asking nothing.
Task<Error> fetch_lines(HttpClient& client, Executor& steps, const std::string& url, Lines& out,
                        std::stop_token cancel = {}, bool* long_line = nullptr, KeptCopy* kept = nullptr);
Task<Error> fetch_pieces(HttpClient& client, Executor& steps, const std::string& url, const BodyPieces& pieces,
                         std::stop_token cancel = {}, KeptCopy* kept = nullptr);
// Fetches an object whole into `out`, refused once it grows past `max_bytes`. `found` is
// false, with no error and nothing logged, when the server has no such object (404): for
// objects a repository may or may not publish.
Task<Error> fetch_object(HttpClient& client, Executor& steps, const std::string& url, std::size_t max_bytes,
                         std::string& out, bool& found, std::stop_token cancel = {});
// Sends a file's fetch (`wire` from http_request_url) in its turn under the download limit,
// counted as a running download while it lasts, and returns at once. The turn passes on,
// on the transfer thread, as soon as the body has ended, before `done` hears the outcome
// there: the next file's request goes out at once. `wire` and `sink` must live until then.
void fetch_in_turn(HttpClient& client, const std::string& wire, BodySink& sink, FetchDone done,
                   std::stop_token cancel = {}, std::optional<RangeRequest> range = std::nullopt);
// What fetch_file checks a file against, and where it reports.
struct FileFetch {
  std::optional<std::uint32_t> crc;   // the body's CRC-32, when listed
  std::optional<std::uint64_t> size;  // its size, when listed
  // Its SHA-256, when signed: checked over the whole file once it is written, before
  // it takes the target's place.
  std::optional<Digest> digest;
  std::atomic<std::int64_t>* received = nullptr;  // progress, as for the fetches above
  // Where files are read back (the steps when null): a signed file for its hash, and the
  // bytes a partial kept to resume it. A file of at least resumable_min_bytes with a listed
  // CRC-32 and size goes into its partial (partial_name) rather than a temporary: a
  // transfer that breaks keeps it, with its record, and the next fetch of that file asks for
  // the rest only (Range, with If-Range). The CRC-32 and hash cover the whole file.
  Executor* readers = nullptr;
  // Hears the bytes the partial holds once a fetch failed (0 when nothing was kept).
  std::uint64_t* kept = nullptr;
};
Task<Error> fetch_file(HttpClient& client, Executor& steps, const std::string& folders_root, const std::string& filePath,
                       const std::string& url, const FileFetch& what, std::stop_token cancel = {});
