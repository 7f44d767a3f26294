#pragma once
// The new file a delta assembles, kept across runs: its bytes in the target's partial
// (net/partial.h), each at its own offset, and a record of the spans done, appended as they
// are written. A delta cut short at any moment (a cancel, a quit, a kill, a network failure)
// leaves both, and the next one copies and fetches only what the record does not hold.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "net/partial.h"

// The record gains its lines once this much more is written: a kill loses at most that
// (it is copied or fetched again), and a line for every piece would cost a write each.
inline constexpr std::uint64_t delta_recorded_every = std::uint64_t{1} << 20;

class DeltaPartial {
 public:
  // Unless committed or kept, the partial and its record go with the object.
  DeltaPartial() = default;
  DeltaPartial(const DeltaPartial&) = delete;
  DeltaPartial& operator=(const DeltaPartial&) = delete;

  // Opens the partial beside `target` for the file of this CRC-32 and size, and takes the
  // spans its record says are done when the record is whole, for this very file, and within
  // the bytes the partial holds; anything else starts it over, empty. Where no partial can
  // be had (a name too long for one, something not a regular file at it, another fetch of
  // this process on it), the file is assembled in a plain temporary, which nothing keeps.
  Error open(const std::string& target, std::uint32_t crc, std::uint64_t size);

  // The spans done before this run, in order.
  const std::vector<ByteSpan>& done() const { return done_; }

  // Writes bytes at their offset and records them as done, a line once enough is written
  // since the last. From any thread.
  Error write_at(std::uint64_t offset, std::string_view bytes);
  // Reads the file from its start, as AtomicFile::read_from_start.
  Error read_from_start(const std::function<void(std::string_view)>& feed, std::uint64_t& bytes);
  // Puts the new file in the target's place; the record goes.
  Error commit();
  // Leaves the partial and its record, everything written recorded, for a later delta to
  // take up, and tells how many bytes of the file they hold (0 when nothing was worth
  // keeping: then both go).
  std::uint64_t keep();

 private:
  bool open_partial(const std::string& target, const std::string& partial, std::uint32_t crc, std::uint64_t size);
  Error record_unrecorded();

  PartialClaim claim_;  // before the files: let go of only once they are closed
  AtomicFile file_, record_;
  bool resumable_ = false;
  std::vector<ByteSpan> done_;
  std::mutex m_;  // over what follows, and the record's writes
  std::vector<ByteSpan> recorded_;    // in this run
  std::vector<ByteSpan> unrecorded_;  // written, not yet in the record
  std::uint64_t unrecorded_bytes_ = 0;
};
