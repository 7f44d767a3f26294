/*
 * Folds UTF-8 text to plain lower-case Latin letters in one pass over its bytes. ASCII capitals
 * are shifted, two-byte characters are decoded and looked up in a table of code point ranges, and
 * whatever the table lacks is copied byte for byte.
 */
#include "addons/name_fold.h"

namespace {

// The Latin letters of U+00C0 to U+017F without their accents, in runs of code points.
struct Run {
  char32_t first, last;
  const char* plain;
};
constexpr Run runs[] = {
    {0xC0, 0xC5, "a"},   {0xC6, 0xC6, "ae"},  {0xC7, 0xC7, "c"},   {0xC8, 0xCB, "e"},   {0xCC, 0xCF, "i"},
    {0xD0, 0xD0, "d"},   {0xD1, 0xD1, "n"},   {0xD2, 0xD6, "o"},   {0xD8, 0xD8, "o"},   {0xD9, 0xDC, "u"},
    {0xDD, 0xDD, "y"},   {0xDE, 0xDE, "th"},  {0xDF, 0xDF, "ss"},  {0xE0, 0xE5, "a"},   {0xE6, 0xE6, "ae"},
    {0xE7, 0xE7, "c"},   {0xE8, 0xEB, "e"},   {0xEC, 0xEF, "i"},   {0xF0, 0xF0, "d"},   {0xF1, 0xF1, "n"},
    {0xF2, 0xF6, "o"},   {0xF8, 0xF8, "o"},   {0xF9, 0xFC, "u"},   {0xFD, 0xFD, "y"},   {0xFE, 0xFE, "th"},
    {0xFF, 0xFF, "y"},   {0x100, 0x105, "a"}, {0x106, 0x10D, "c"}, {0x10E, 0x111, "d"}, {0x112, 0x11B, "e"},
    {0x11C, 0x123, "g"}, {0x124, 0x127, "h"}, {0x128, 0x131, "i"}, {0x132, 0x133, "ij"}, {0x134, 0x135, "j"},
    {0x136, 0x138, "k"}, {0x139, 0x142, "l"}, {0x143, 0x14B, "n"}, {0x14C, 0x151, "o"}, {0x152, 0x153, "oe"},
    {0x154, 0x159, "r"}, {0x15A, 0x161, "s"}, {0x162, 0x167, "t"}, {0x168, 0x173, "u"}, {0x174, 0x175, "w"},
    {0x176, 0x178, "y"}, {0x179, 0x17E, "z"}, {0x17F, 0x17F, "s"},
};

const char* plain_letter(char32_t c) {
  // The runs leave gaps on purpose: U+00D7 and U+00F7, the multiplication and division signs, fall
  // in none and give null, so the caller keeps them.
  for (const Run& r : runs)
    if (c >= r.first && c <= r.last) return r.plain;
  return nullptr;
}

}  // namespace

std::string fold_name(std::string_view utf8) {
  std::string out;
  // No replacement is longer than the two bytes it stands for, so the result never outgrows this.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b >= 'A' && b <= 'Z') {
      out += static_cast<char>(b - 'A' + 'a');
      continue;
    }
    // Every letter of the table takes two bytes: 110xxxxx 10xxxxxx.
    if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if ((next & 0xC0) == 0x80)
        if (const char* plain = plain_letter(char32_t((b & 0x1F) << 6 | (next & 0x3F)))) {
          out += plain;
          ++i;
          continue;
        }
    }
    // Longer sequences pass through here one byte at a time, since neither their lead nor their
    // continuation bytes meet the tests above.
    out += utf8[i];
  }
  return out;
}

