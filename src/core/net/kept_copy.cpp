#include "net/kept_copy.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/checksum.h"
#include "base/little_endian.h"
#include "base/utc_time.h"
#include "net/partial.h"

namespace {

constexpr std::string_view magic{"QMKEPT\0\0", 8};
constexpr std::uint32_t format_version = 1;
constexpr std::uint64_t trailer_bytes = 8 + 4;
// The address is only compared; the validators are sent back as they are, and so are
// held to what a header can carry (is_plain_value).
constexpr std::uint32_t max_url_bytes = 64 * 1024;
constexpr std::uint32_t max_validator_bytes = 1024;
constexpr std::uint64_t max_head_bytes = magic.size() + 4 + 3 * 4 + max_url_bytes + 2 * max_validator_bytes;
constexpr std::size_t piece_bytes = 64 * 1024;

struct OpenFile {
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close_file(fd); }
  FileHandle fd = no_file;
};

bool sendable(std::string_view v) { return v.empty() || is_plain_value(v); }

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// The next text of a head, or nothing when it is longer than `most` or cut short.
std::optional<std::string> take_text(std::string_view& bytes, std::uint32_t most) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t n = get_u32(bytes.data());
  if (n > most || bytes.size() - 4 < n) return std::nullopt;
  std::string text(bytes.substr(4, n));
  bytes.remove_prefix(4 + n);
  return text;
}

// Whether a Last-Modified date lies before the second the answer was made (its Date). One
// in that very second could also be the date of a version written later in the same
// second, and so could an ETag made of the time and the size, as web servers make them:
// such validators cannot tell the two apart, and nothing is kept on them.
bool settled(const Validators& v, std::string_view date) {
  std::int64_t modified = 0, answered = 0;
  return v.last_modified.empty() ||
         (parse_http_date(v.last_modified, modified) && parse_http_date(date, answered) && modified < answered);
}

}  // namespace

KeptCopy::KeptCopy(std::string path, std::uint64_t max_body, Executor& readers)
    : path_(std::move(path)), max_body_(max_body), readers_(readers) {}

bool KeptCopy::fits(std::uint64_t file_size) const {
  return file_size >= magic.size() + 4 + 3 * 4 + trailer_bytes &&
         file_size <= max_head_bytes + max_body_ + trailer_bytes;
}

std::optional<KeptCopy::Head> KeptCopy::parse_head(std::string_view bytes) {
  const std::size_t whole = bytes.size();
  if (!bytes.starts_with(magic) || bytes.size() < magic.size() + 4 ||
      get_u32(bytes.data() + magic.size()) != format_version)
    return std::nullopt;
  bytes.remove_prefix(magic.size() + 4);
  Head head;
  std::optional<std::string> url = take_text(bytes, max_url_bytes);
  std::optional<std::string> etag = url ? take_text(bytes, max_validator_bytes) : std::nullopt;
  std::optional<std::string> modified = etag ? take_text(bytes, max_validator_bytes) : std::nullopt;
  if (!modified) return std::nullopt;
  head.url = std::move(*url);
  head.validators = {std::move(*etag), std::move(*modified)};
  if (head.validators.empty() || !sendable(head.validators.etag) || !sendable(head.validators.last_modified))
    return std::nullopt;
  head.bytes = whole - bytes.size();
  return head;
}

Validators KeptCopy::validators_for(const std::string& url) {
  url_ = url;
  found_.reset();
  found_stamp_.reset();
  file_there_ = false;
  fresh_ = Fresh::none;
  file_.discard();
  error_ = {};
  OpenFile f;
  if (open_for_reading(path_, f.fd)) return {};
  const std::optional<FileStamp> stamp = open_file_stamp(f.fd);
  file_there_ = stamp && stamp->regular;
  if (!file_there_ || !fits(stamp->size)) return {};
  std::string bytes(static_cast<std::size_t>(std::min(stamp->size, max_head_bytes)), '\0');
  std::size_t got = 0;
  if (read_up_to(f.fd, bytes.data(), bytes.size(), got, path_)) return {};
  bytes.resize(got);
  std::optional<Head> head = parse_head(bytes);
  // The trailer and a body within the cap must fit in what is left.
  if (!head || head->url != url || stamp->size < head->bytes + trailer_bytes ||
      stamp->size - head->bytes - trailer_bytes > max_body_)
    return {};
  found_ = std::move(head);
  found_stamp_ = stamp;
  return found_->validators;
}


void KeptCopy::begin(const Validators& v, std::string_view date) {
  if (fresh_ != Fresh::none) return;
  if (v.empty()) {
    fresh_ = Fresh::no_validators;
    return;
  }
  // A copy that could not be asked with later is not worth writing.
  if (!sendable(v.etag) || !sendable(v.last_modified) || url_.size() > max_url_bytes || !settled(v, date)) {
    fresh_ = Fresh::refused;
    return;
  }
  if ((error_ = file_.create(path_))) {
    fresh_ = Fresh::refused;
    return;
  }
  fresh_ = Fresh::writing;
  crc_ = 0;
  body_ = 0;
  std::string head(magic);
  put_u32(head, format_version);
  put_text(head, url_);
  put_text(head, v.etag);
  put_text(head, v.last_modified);
  write(head);
}

void KeptCopy::add(std::string_view piece) {
  if (fresh_ != Fresh::writing) return;
  body_ += piece.size();
  if (body_ > max_body_) return abandon();
  write(piece);
}

void KeptCopy::abandon() {
  file_.discard();
  fresh_ = Fresh::refused;
}

void KeptCopy::write(std::string_view bytes) {
  crc_ = crc32_update(crc_, bytes.data(), bytes.size());
  if ((error_ = file_.write(bytes))) abandon();
}

void KeptCopy::ended(const FetchResult& r) {
  if (!r.error && r.status >= 200 && r.status <= 299) begin(r.validators, r.date);
}

std::optional<std::uint64_t> KeptCopy::check_whole(FileHandle fd, std::uint64_t size) const {
  // Everything before the trailer goes into the CRC-32; the head is parsed from the first
  // bytes, the trailer taken from the last.
  std::string head, trailer;
  std::string buf(piece_bytes, '\0');
  std::uint32_t crc = 0;
  std::uint64_t at = 0;
  while (at < size) {
    std::size_t got = 0;
    if (read_up_to(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, size - at)), got,
                   path_) ||
        got == 0)
      return std::nullopt;
    const std::string_view piece(buf.data(), got);
    const std::uint64_t before_trailer = size - trailer_bytes;
    if (at < before_trailer) {
      const std::size_t crc_part = static_cast<std::size_t>(std::min<std::uint64_t>(got, before_trailer - at));
      crc = crc32_update(crc, piece.data(), crc_part);
      if (head.size() < max_head_bytes)
        head.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(crc_part, max_head_bytes - head.size()))));
    }
    if (at + got > before_trailer) trailer.append(piece.substr(static_cast<std::size_t>(std::max(at, before_trailer) - at)));
    at += got;
  }
  const std::optional<Head> parsed = parse_head(head);
  if (!parsed || trailer.size() != trailer_bytes) return std::nullopt;
  const std::uint64_t body = size - parsed->bytes - trailer_bytes;
  if (get_u64(trailer.data()) != body || get_u32(trailer.data() + 8) != crc) return std::nullopt;
  return body;
}

bool KeptCopy::replay(BodySink& sink, FetchResult& r) {
  if (!found_) return false;
  // The copy asked about, whole, before any of it reaches the reader: one found damaged
  // half-way could no longer be fetched again in its place.
  const auto open_found = [this](OpenFile& f) {
    if (open_for_reading(path_, f.fd)) return false;
    const std::optional<FileStamp> stamp = open_file_stamp(f.fd);
    return stamp && *stamp == *found_stamp_;
  };
  std::optional<std::uint64_t> body;
  {
    OpenFile f;
    if (!open_found(f) || !(body = check_whole(f.fd, found_stamp_->size))) return false;
  }
  OpenFile f;
  if (!open_found(f)) return false;
  std::string buf(static_cast<std::size_t>(std::max<std::uint64_t>(piece_bytes, found_->bytes)), '\0');
  std::size_t got = 0;
  if (read_up_to(f.fd, buf.data(), static_cast<std::size_t>(found_->bytes), got, path_) || got != found_->bytes)
    return false;
  r = FetchResult{};
  r.status = 200;
  r.validators = found_->validators;
  fresh_ = Fresh::replayed;
  for (std::uint64_t left = *body; left > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_bytes, left));
    Error e = read_up_to(f.fd, buf.data(), want, got, path_);
    if (!e && got != want) e = Error(path_ + " ended early");
    // Once the reader has had some of it, the copy can only fail as a broken body does.
    if (e && !r.body_started) return false;
    if (e) {
      r.error = std::move(e);
      break;
    }
    if (!r.body_started) {
      r.body_started = true;
      if (!sink.begin({200, found_->validators.etag, found_->validators.last_modified, {}, {}})) {
        r.sink_stopped = true;
        break;
      }
    }
    if (!sink.write(buf.data(), got)) {
      r.sink_stopped = true;
      break;
    }
    left -= got;
  }
  return true;
}

Error KeptCopy::keep() {
  const Fresh fresh = std::exchange(fresh_, Fresh::none);
  if (fresh == Fresh::writing) {
    std::string trailer;
    put_u64(trailer, body_);
    put_u32(trailer, crc_);
    if (Error e = file_.write(trailer)) {
      file_.discard();
      return e;
    }
    // Not flushed to the disk first: a copy lost in a crash costs one fetch, and one
    // damaged is never trusted.
    return file_.commit(false);
  }
  if (fresh == Fresh::no_validators && file_there_) {
    std::error_code ec;
    std::filesystem::remove(fs_path(path_), ec);
    if (ec) return Error("cannot remove " + path_ + ": " + ec.message());
  }
  return fresh == Fresh::refused ? error_ : Error();
}
