#pragma once
// A copy of an object as a server last sent it, kept in a file with the object's address
// and the validators the server gave it (ETag, Last-Modified). The next fetch of that
// address asks the server whether its copy changed since; when it did not (304, no body),
// the kept copy is handed to the fetch's reader as if it had just arrived, so that it is
// read exactly as a fetched body is. A copy is trusted only on that answer, and only whole:
// one that is missing, kept for another address, cut short, damaged or larger than the
// object may be is passed over and the object fetched again.
//
// The file, little-endian:
//   head     "QMKEPT\0\0", format version (4), then three texts, each its length (4) and
//            its bytes: the address, the ETag and the Last-Modified date as the server sent them
//   body     the object's bytes exactly as they were received (inflated)
//   trailer  the body's length (8), CRC-32 of everything before the trailer (4)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/executor.h"
#include "base/files.h"
#include "net/http_client.h"

class KeptCopy {
 public:
  // The copy at `path`, whose body may hold at most `max_body` bytes (as much as the object
  // itself may); it is read back on `readers`.
  KeptCopy(std::string path, std::uint64_t max_body, Executor& readers);
  KeptCopy(const KeptCopy&) = delete;
  KeptCopy& operator=(const KeptCopy&) = delete;

  Executor& readers() const { return readers_; }
  const std::string& path() const { return path_; }

  // Before a fetch of `url`: the validators to ask with, those of the copy kept for this
  // very address when it looks whole; empty when there is none to trust.
  Validators validators_for(const std::string& url);

  // A fresh body, on the transfer thread as it arrives. begin(): the response's head, with
  // its validators (without any, no copy is made) and its Date; add(): each piece the
  // reader took; abandon(): the reader refused one, so what arrived is not the object whole.
  void begin(const Validators& v, std::string_view date);
  void add(std::string_view piece);
  void abandon();
  // A fresh response has ended: one without a body begins its copy here, from the
  // validators the transfer saw.
  void ended(const FetchResult& r);

  // After a 304, on one of the readers: the whole copy is read and checked first, then its
  // body handed to `sink` as the transfer would have handed it, and `r` tells what that
  // transfer would have told. False, with nothing handed on, when the copy is no longer
  // the one validators_for() found, or not whole.
  bool replay(BodySink& sink, FetchResult& r);

  // The object was taken whole: a body just fetched with validators becomes the kept copy
  // (put in place of the previous one at once), and one that came without validators
  // leaves no copy. Nothing changes after a replay, nor after a fetch that failed.
  Error keep();

 private:
  struct Head {
    std::string url;
    Validators validators;
    std::uint64_t bytes = 0;  // the head's size in the file
  };
  // The head at the start of `bytes`; nothing when they begin with no copy's head.
  static std::optional<Head> parse_head(std::string_view bytes);
  // Reads the whole copy, open as `fd` and `size` bytes long; its body's length when it is
  // whole and undamaged.
  std::optional<std::uint64_t> check_whole(FileHandle fd, std::uint64_t size) const;
  // Whether a file of this size could be a copy of a body within the cap.
  bool fits(std::uint64_t file_size) const;
  // Adds to the new copy; a failed write gives it up.
  void write(std::string_view bytes);

  const std::string path_;
  const std::uint64_t max_body_;
  Executor& readers_;
  std::string url_;  // of the fetch under way

  // What validators_for() found: the copy's head and its stamp, when it may be asked with.
  std::optional<Head> found_;
  std::optional<FileStamp> found_stamp_;
  bool file_there_ = false;  // a file at the path, whole or not

  // The fresh body's copy being written.
  enum class Fresh { none, writing, no_validators, refused, replayed };
  Fresh fresh_ = Fresh::none;
  AtomicFile file_;
  std::uint32_t crc_ = 0;
  std::uint64_t body_ = 0;
  Error error_;
};
