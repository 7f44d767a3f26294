#include "repository/manifest.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

// Format 1 gave BLAKE2b-256 hashes: a manifest of it is refused for its first line rather
// than for every hash in it.
constexpr std::string_view format_line = "quillmarten_manifest|2";

// The single fields, each a bit of ManifestReader::seen_.
enum Field : unsigned {
  Version = 1,
  Sequence = 2,
  Expires = 4,
  Config = 8,
  Whitelist = 16,
  Sizeslist = 32,
  Blacklist = 64,
  NextKey = 128,
  NextKeySignature = 256
};
constexpr unsigned required = Version | Sequence | Expires | Config | Whitelist | Sizeslist | Blacklist;

template <class Int>
bool parse_int(std::string_view text, Int& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string next_key_statement(std::string_view next_key) { return "quillmarten next key|" + std::string(next_key); }

std::string manifest_text(const Manifest& m) {
  std::string t(format_line);
  t += "\nversion|" + m.version + "\nsequence|" + std::to_string(m.sequence) + "\nexpires|" + utc_time_text(m.expires);
  t += "\nconfig|" + digest_hex(m.config) + "\nwhitelist|" + digest_hex(m.whitelist) + "\nsizeslist|" +
       digest_hex(m.sizeslist) + "\nblacklist|" + digest_hex(m.blacklist) + "\n";
  if (!m.next_key.empty()) t += "next_key|" + m.next_key + "\nnext_key_signature|" + m.next_key_signature + "\n";
  std::vector<const decltype(m.files)::value_type*> files;
  files.reserve(m.files.size());
  for (const auto& f : m.files) files.push_back(&f);
  std::sort(files.begin(), files.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* f : files)
    t += "file|" + digest_hex(f->second.hash) + "|" + std::to_string(f->second.crc) + "|" +
         std::to_string(f->second.size) + "|" + f->first + "\n";
  return t;
}

ManifestReader::ManifestReader() : splitter_([this](std::string_view text) { line(text); }) {}

Error ManifestReader::feed(std::string_view piece) {
  if (error_) return error_;
  bytes_ += piece.size();
  if (bytes_ > max_manifest_bytes) fail("larger than " + std::to_string(max_manifest_bytes >> 20) + " MiB");
  else if (!splitter_.feed(piece)) fail("a line longer than " + std::to_string(max_line_bytes) + " bytes");
  return error_;
}

Error ManifestReader::finish() {
  if (error_) return error_;
  splitter_.finish();
  if (error_) return error_;
  if (lines_ == 0) return Error("the manifest is empty");
  if ((seen_ & required) != required) return Error("the manifest lacks some of its fields");
  if (!(seen_ & NextKey) != !(seen_ & NextKeySignature))
    return Error("the manifest names a next key without its signature, or the other way round");
  return {};
}

void ManifestReader::fail(std::string why) {
  if (!error_) error_ = Error("not a manifest: " + why);
}

void ManifestReader::line(std::string_view text) {
  if (error_) return;
  if (++lines_ > max_manifest_lines) return fail("more than " + std::to_string(max_manifest_lines) + " lines");
  if (lines_ == 1) {
    if (text != format_line) fail("the first line is not \"" + std::string(format_line) + "\"");
    return;
  }
  const std::size_t bar = text.find('|');
  const std::string_view key = text.substr(0, bar), value = bar == std::string_view::npos ? "" : text.substr(bar + 1);
  if (bar == std::string_view::npos) return fail("a line without \"|\"");
  if (key == "file") {
    // hash|crc|size|key, the key last so that it may hold anything.
    std::string_view rest = value;
    std::string_view parts[3];
    for (std::string_view& part : parts) {
      const std::size_t b = rest.find('|');
      if (b == std::string_view::npos) return fail("a file line without its four values");
      part = rest.substr(0, b);
      rest.remove_prefix(b + 1);
    }
    ManifestFile f;
    const std::optional<Digest> hash = digest_from_hex(parts[0]);
    if (!hash || !parse_int(parts[1], f.crc) || !parse_int(parts[2], f.size) || rest.empty())
      return fail("a file line that cannot be read");
    f.hash = *hash;
    if (!manifest.files.emplace(std::string(rest), f).second) return fail("a file listed twice");
    return;
  }
  static const std::pair<std::string_view, Field> fields[] = {
      {"version", Version},   {"sequence", Sequence},   {"expires", Expires},
      {"config", Config},     {"whitelist", Whitelist}, {"sizeslist", Sizeslist},
      {"blacklist", Blacklist}, {"next_key", NextKey},  {"next_key_signature", NextKeySignature}};
  const auto it = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return f.first == key; });
  // Fields a later format adds are signed like the others, and passed over here.
  if (it == std::end(fields)) return;
  if (seen_ & it->second) return fail("\"" + std::string(key) + "\" given twice");
  seen_ |= it->second;
  bool ok = true;
  switch (it->second) {
    case Version: manifest.version = value; break;
    case Sequence: ok = parse_int(value, manifest.sequence); break;
    case Expires: ok = parse_utc_time_text(value, manifest.expires); break;
    case NextKey: manifest.next_key = value; ok = !value.empty(); break;
    case NextKeySignature: manifest.next_key_signature = value; ok = !value.empty(); break;
    default: {
      Digest* d = it->second == Config      ? &manifest.config
                  : it->second == Whitelist ? &manifest.whitelist
                  : it->second == Sizeslist ? &manifest.sizeslist
                                            : &manifest.blacklist;
      const std::optional<Digest> hash = digest_from_hex(value);
      if (hash) *d = *hash;
      ok = hash.has_value();
    }
  }
  if (!ok) fail("\"" + std::string(key) + "\" has a value that cannot be read");
}

Error parse_manifest(std::string_view bytes, Manifest& out) {
  ManifestReader r;
  if (Error e = r.feed(bytes)) return e;
  if (Error e = r.finish()) return e;
  out = std::move(r.manifest);
  return {};
}

Digest config_digest(const Lines& lines) {
  DigestStream s;
  for (const std::string& l : lines) {
    s.update(l);
    s.update("\n");
  }
  return s.finish();
}
