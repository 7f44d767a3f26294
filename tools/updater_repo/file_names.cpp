/*
 * Checks single path elements against the naming rules of Windows and of the list format, and
 * supplies the helpers for comparing and printing names. name_problem runs the byte checks first,
 * then hands the whole element to the device-name and UTF-8 tests, and returns the first reason
 * found. Case folding touches ASCII letters only. Nothing here reads the disk or keeps state.
 */
#include "file_names.h"

#include "repository/format.h"
#include "repository/manifest.h"

namespace {

// Decodes each sequence to its code point and then checks the range: C2 B9 gives 0x02 << 6 | 0x39
// = 0xB9, which passes, while C0 AF gives 0x2F, below the 0x80 that a two-byte form must reach.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode have no UTF-16 form on Windows.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Device names that Windows reserves in every folder, with or without an extension.
bool reserved_on_windows(std::string_view element) {
  // Cutting at the first dot and dropping trailing spaces turns "nul .tar.gz" into "nul", which
  // then matches.
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string upper = [&] {
    std::string u(stem);
    for (char& ch : u)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return u;
  }();
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (upper == device) return true;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(upper).substr(3);
    // Exactly one digit from 1 to 9 counts, so COM1 is refused while COM0 and COM10 pass.
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    // Superscript one, two and three count as digits there too.
    for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"})
      if (digit == sup) return true;
  }
  return false;
}

}  // namespace

std::string name_problem(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return "is not a file name";
  for (const char ch : element) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and pass
    // for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '|') return "holds \"|\", which separates path and checksum in the lists";
    if (c < 0x20 || c == 0x7F) return "holds a control character";
    if (std::string_view("<>:\"\\?*").find(ch) != std::string_view::npos)
      return std::string("holds '") + ch + "', which Windows does not allow in names";
  }
  if (element.back() == '.' || element.back() == ' ') return "ends with a dot or a space, which Windows drops";
  if (reserved_on_windows(element)) return "is a device name reserved by Windows";
  if (!valid_utf8(element)) return "is not valid UTF-8, so Windows cannot store it";
  return "";
}

std::string fold_case(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // A line feed comes out as \x0a, which keeps the message on one line; bytes from 0x80 up pass
    // unchanged.
    if (c < 0x20 || c == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

bool is_updater_file(std::string_view top_level_name) {
  const std::string folded = fold_case(top_level_name);
  // Only the argument is folded, so these constants have to be lower-case to match.
  for (const char* own : {local_config_name, beta_config_name, ignore_file_name, check_cache_name, whitelist_name,
                          sizeslist_name, blacklist_name, manifest_name, manifest_signature_name,
                          accepted_sequence_name})
    if (folded == own) return true;
  return false;
}
