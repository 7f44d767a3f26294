#pragma once
// The repository's lists read as their bodies stream in. Only the entries parsed are
// kept, never the body nor its lines, and a list must stay within the limits below: a
// hostile or broken server cannot make a list cost more than they allow.
#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/maps.h"
#include "base/textfiles.h"
#include "repository/file_list.h"

// The most a remote list may hold once inflated, and the most lines it may have.
inline constexpr std::size_t max_list_bytes = std::size_t{256} << 20;
inline constexpr std::size_t max_list_lines = 4000000;

// Takes a list's body piece by piece, splits it into lines by the rules of LineSplitter
// and hands each to the kind of list reading it. A line over max_line_bytes, more than
// max_list_bytes or more than max_list_lines fails the list; every later piece is then
// refused with the same error.
class ListReader {
 public:
  ListReader();
  virtual ~ListReader() = default;
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  Error feed(std::string_view piece);
  // The body has ended.
  virtual Error finish();
  // Whether any byte of the body has arrived.
  bool began() const { return bytes_ > 0; }

  // The entries passed over because they name nothing the lists may touch: how many, and
  // the first few with why, for one line of the log ("" when none was).
  std::string dropped_text() const;

 protected:
  virtual void line(std::string_view text) = 0;
  // Whether the line being read is the body's last and no line feed ended it: a body cut
  // short mid-line looks just like that.
  bool unterminated() const { return ending_; }
  void drop(std::string_view key, const char* why);

 private:
  void take(std::string_view text);

  LineSplitter splitter_;
  std::size_t bytes_ = 0, lines_ = 0;
  bool ending_ = false;
  std::size_t dropped_ = 0;
  std::string first_dropped_;
  Error error_;
};

// "key|CRC-32" lines; the later of two lines for one key wins, other lines are passed
// over. An entry whose key key_refusal refuses, or whose value is past max_crc, is dropped.
// A body that is not empty but holds no such line is not a whitelist (an error page
// served as one, say); an empty body is an empty list. A last line without a line feed
// counts when it is an entry; otherwise the list was cut short.
class WhitelistReader final : public ListReader {
 public:
  Error finish() override;
  FileList files;

 private:
  void line(std::string_view text) override;
  bool cut_ = false;
};

// "key|size" lines, written into the whitelisted files they name; sizes of keys the
// whitelist does not hold are of no use and dropped.
class SizesReader final : public ListReader {
 public:
  explicit SizesReader(FileList& files) : files_(files) {}

 private:
  void line(std::string_view text) override;
  FileList& files_;
};

// One entry to delete per line, as written; empty lines are none, and entries that
// key_refusal refuses are dropped.
class BlacklistReader final : public ListReader {
 public:
  Lines entries;

 private:
  void line(std::string_view text) override;
};
