/*
 * Runs tables of path strings through the lexical path helpers and compares each result with the
 * text expected. Most helpers take a PathStyle, so one run covers POSIX and Windows rules side by
 * side. Cleaning is the base of the rest: the plain-path test checks its table against clean_path,
 * and the inside test expects "." and ".." to be resolved before folders are compared.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  PathStyle style;
  const char* in;
  const char* out;
};

TEST(Paths, CleanIsLexicalInBothStyles) {
  // A ".." cancels the element before it. At a root there is nothing left to cancel and it is
  // dropped, so "/a/b/../../.." ends as "/". In a relative path it has to stay: in "a/../../b" the
  // first one removes "a" and the second is kept, giving "../b".
  const CleanCase cases[] = {
      {PathStyle::Posix, "", "."},
      {PathStyle::Posix, "a//b/./c/", "a/b/c"},
      {PathStyle::Posix, "/a/b/../../..", "/"},
      {PathStyle::Posix, "a/../../b", "../b"},
      {PathStyle::Posix, "/X Plane 12/Aircraft/Ünïcode", "/X Plane 12/Aircraft/Ünïcode"},
      {PathStyle::Posix, "a\\b", "a\\b"},  // a backslash is a plain byte on POSIX
      {PathStyle::Windows, "C:/X-Plane 12//Aircraft/./A320", "C:\\X-Plane 12\\Aircraft\\A320"},
      {PathStyle::Windows, "C:\\a\\..\\..\\b", "C:\\b"},
      {PathStyle::Windows, "\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {PathStyle::Windows, "a/b\\c/", "a\\b\\c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in, c.style), c.out) << c.in;
}

// Deep scenery folders pass 260 characters: the long form must name the same file, so
// it is cleaned, keeps the volume and leaves what it cannot make long alone.
TEST(Paths, ExtendedLengthWindowsPaths) {
  // 29 characters of folders, 300 of "z" and 6 for the file make 335, well past the limit. The
  // path is already clean, so the expected result is the prefix and the same text.
  const std::string deep = "C:\\X-Plane 12\\Custom Scenery\\" + std::string(300, 'z') + "\\a.dds";
  // A drive path gets the prefix in front; a share gives up its two leading backslashes for
  // "UNC\". Windows resolves no ".." behind the prefix, which is why cleaning must come first and
  // why a path already carrying it keeps its "..".
  const struct {
    std::string in, out;
  } cases[] = {
      {"C:\\X-Plane 12\\Aircraft\\A320", "\\\\?\\C:\\X-Plane 12\\Aircraft\\A320"},
      {"C:/xp//a/./b/../c.dds", "\\\\?\\C:\\xp\\a\\c.dds"},
      {"C:\\", "\\\\?\\C:\\"},
      {deep, "\\\\?\\" + deep},
      {"\\\\server\\share\\xp\\..\\a", "\\\\?\\UNC\\server\\share\\a"},
      {"//server/share/a", "\\\\?\\UNC\\server\\share\\a"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},  // already literal
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      {"C:a", "C:a"},  // relative to the drive's current folder
      {"a\\b", "a\\b"},
      {"\\a", "\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(extended_length_path(c.in), c.out) << c.in;
}

TEST(Paths, JoinAndParent) {
  EXPECT_EQ(join_path("/xp/Aircraft", "liveries/a.png"), "/xp/Aircraft/liveries/a.png");
  // An empty second part adds no trailing separator.
  EXPECT_EQ(join_path("/xp", ""), "/xp");
  EXPECT_EQ(join_path("C:\\xp", "a/b.dds", PathStyle::Windows), "C:\\xp\\a\\b.dds");
  EXPECT_EQ(parent_path("/xp/a/b.dds"), "/xp/a");
  // A bare name has "." as its parent, not an empty string.
  EXPECT_EQ(parent_path("b.dds"), ".");
  // Only "/" separates on POSIX; both do on Windows.
  EXPECT_EQ(parent_path("/xp/a\\b.dds"), "/xp");
  EXPECT_EQ(parent_path("C:\\xp/a\\b.dds", PathStyle::Windows), "C:\\xp\\a");
}

struct PlainCase {
  PathStyle style;
  const char* path;
  bool plain;
};

// A plain path is one that cleaning leaves alone and that cannot climb: whatever the
// table says is plain must come back from clean_path unchanged.
TEST(Paths, PlainRelativePaths) {
  // Only a whole element of "." or ".." disqualifies a path; "..." and "a..b" are ordinary names.
  // "C:a" has no leading separator but still names a drive, so it is refused.
  const PlainCase cases[] = {
      {PathStyle::Posix, "a", true},
      {PathStyle::Posix, "objects/b c.obj", true},
      {PathStyle::Posix, "a\\..\\b", true},  // one name on POSIX
      {PathStyle::Posix, ".../.x/a..b", true},
      {PathStyle::Posix, "", false},
      {PathStyle::Posix, ".", false},
      {PathStyle::Posix, "a/./b", false},
      {PathStyle::Posix, "a/../b", false},
      {PathStyle::Posix, "..", false},
      {PathStyle::Posix, "a//b", false},
      {PathStyle::Posix, "/a", false},
      {PathStyle::Posix, "a/", false},
      {PathStyle::Windows, "a\\b", true},
      {PathStyle::Windows, "a/b", false},  // cleaning turns "/" into "\\"
      {PathStyle::Windows, "C:a", false},
      {PathStyle::Windows, "\\\\server\\share", false},
      {PathStyle::Windows, "a\\..\\b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_relative(c.path, c.style), c.plain) << c.path;
    // The check runs one way only: "..", "/a" and "." also survive cleaning unchanged, yet are not
    // plain.
    if (c.plain) {
      EXPECT_EQ(clean_path(c.path, c.style), c.path);
    }
  }
}

struct InsideCase {
  PathStyle style;
  const char* folder;
  const char* path;
  bool inside;
};

TEST(Paths, InsideRejectsTheFolderItselfSiblingsAndClimbs) {
  // The comparison is by whole elements, so "/xp/A320neo/a" is outside "/xp/A320" although the
  // text begins alike. The root already ends in its separator and must still hold "/etc". Windows
  // rows ignore case and accept either separator.
  const InsideCase cases[] = {
      {PathStyle::Posix, "/xp/A320", "/xp/A320/objects/a.obj", true},
      {PathStyle::Posix, "/xp/A320", "/xp/A320/./a/../b", true},
      {PathStyle::Posix, "/xp/A320", "/xp/A320", false},
      {PathStyle::Posix, "/xp/A320", "/xp/A320/.", false},
      {PathStyle::Posix, "/xp/A320", "/xp/A320neo/a", false},
      {PathStyle::Posix, "/xp/A320", "/xp/A320/../x", false},
      {PathStyle::Posix, "/xp/A320", "/xp/A320/a/../../x", false},
      {PathStyle::Posix, "/", "/etc", true},
      {PathStyle::Posix, ".", "a/b", true},
      {PathStyle::Posix, ".", "../b", false},
      {PathStyle::Windows, "C:\\xp\\A320", "C:\\xp\\A320\\a/b", true},
      {PathStyle::Windows, "C:\\xp\\A320", "c:/XP/a320/b", true},
      {PathStyle::Windows, "C:\\xp\\A320", "C:\\xp\\A320\\..\\x", false},
      {PathStyle::Windows, "C:\\xp\\A320", "D:\\xp\\A320\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside(c.folder, c.path, c.style), c.inside) << c.folder << " " << c.path;
}

}  // namespace
