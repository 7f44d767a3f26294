/*
 * Checks how text files are read into lines, how key|value lines become maps, how a map is written
 * back, and a few small helpers. ReadLines feeds the list parsers, while ReadConfig goes from a
 * path straight to a map under looser rules. Failures come back as an Error that tests true, and
 * outputs are often filled beforehand to show that a failed read empties them. Tests that touch
 * the disk use a TempDir of their own, so none depends on another.
 */
#include "base/textfiles.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

// Each call overwrites the same f.txt, so one folder serves many contents. It also expects
// success, which is how the overlong-line test shows that stopping early is not an error.
Lines read(const TempDir& d, const std::string& content) {
  Lines lines;
  EXPECT_FALSE(ReadLines(d.write("f.txt", content), lines, max_local_file_bytes));
  return lines;
}

// A carriage return is dropped at the end of a line, even on a last line without a line feed.
// Blank lines are kept, but a final line feed opens no further line: a\n\nb\n gives three lines,
// not four.
TEST(ReadLines, LineEnds) {
  TempDir d;
  struct Case {
    std::string content;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r", {"a", "b"}},
      {"\xEF\xBB\xBFname|x\n", {"\xEF\xBB\xBFname|x"}},  // a byte-order mark stays part of the line
      {"  spaced | x \n", {"  spaced | x "}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(d, c.content), c.lines) << c.content;
}

// Lines before the overlong one are kept; that line and all after it are lost without an error.
TEST(ReadLines, StopsQuietlyAtAnOverlongLine) {
  TempDir d;
  const std::string ok(65535, 'x');
  EXPECT_EQ(read(d, ok + "\nnext"), (Lines{ok, "next"}));     // 65,536 bytes with its line feed
  EXPECT_EQ(read(d, "a\n" + ok + "x\nnext\n"), (Lines{"a"}));  // one byte more stops the reading
  EXPECT_EQ(read(d, std::string(70000, 'y')), Lines{});
  EXPECT_EQ(read(d, "a\n" + ok), (Lines{"a", ok}));               // last line without line end: 65,535 at most
  EXPECT_EQ(read(d, "a\n" + ok + "x"), (Lines{"a"}));
}

TEST(ReadLines, MissingFileIsAnError) {
  TempDir d;
  Lines lines{"old"};
  Error e = ReadLines(d.path("nope.txt"), lines, max_local_file_bytes);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("No such file"), std::string::npos);
  EXPECT_TRUE(lines.empty());
}

// On c|d|e ReadConfig keeps the first two fields, while the list parser drops the line. Both skip
// f, which has no bar, accept an empty key or value, and leave spaces alone.
TEST(ConfigMaps, ReadConfigIsMoreLenientThanTheListParser) {
  TempDir d;
  const std::string f = d.write("c.cfg", "a|b\nc|d|e\nf\ng|\n|h\na b | c\n");
  ConfigMap cfg;
  ASSERT_FALSE(ReadConfig(f, cfg));
  EXPECT_EQ(cfg, (ConfigMap{{"a", "b"}, {"c", "d"}, {"g", ""}, {"", "h"}, {"a b ", " c"}}));

  Lines lines;
  ASSERT_FALSE(ReadLines(f, lines, max_local_file_bytes));
  ConfigMap strict;
  LinesToMapStringString(lines, strict);
  EXPECT_EQ(strict, (ConfigMap{{"a", "b"}, {"g", ""}, {"", "h"}, {"a b ", " c"}}));
}

TEST(ConfigMaps, ReadConfigOfAMissingFileLeavesAnEmptyMap) {
  TempDir d;
  ConfigMap cfg{{"old", "value"}};
  EXPECT_TRUE(ReadConfig(d.path("missing.cfg"), cfg));
  EXPECT_TRUE(cfg.empty());
}

// A configuration file is a few lines: a larger one, or one that is not a regular file,
// is refused with the reason, and the map is left empty.
TEST(ConfigMaps, ReadConfigTakesOnlySmallRegularFiles) {
  TempDir d;
  // Opening a FIFO to read normally waits for a writer, and there is none here, so the refusal
  // must come without that wait.
  const std::string fifo = d.path("fifo.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first line takes 7 bytes, so the padding brings the file to exactly 1,048,576, the largest
  // size accepted; over.cfg has one byte more. The padding has no bar and adds no entry.
  const std::string at_limit = "name|x\n" + std::string((1 << 20) - 7, '#');
  struct Case {
    std::string path;
    std::string error;  // "" when read
  } cases[] = {
      {d.write("limit.cfg", at_limit), ""},
      {d.write("over.cfg", at_limit + "#"), d.path("over.cfg") + " is larger than 1 MiB"},
      {fifo, fifo + " is not a regular file"},
      {d.mkdir("folder.cfg"), d.path("folder.cfg") + " is not a regular file"},
  };
  for (const Case& c : cases) {
    ConfigMap cfg{{"old", "value"}};
    const Error e = ReadConfig(c.path, cfg);
    EXPECT_EQ(e.text(), c.error) << c.path;
    EXPECT_EQ(cfg, c.error.empty() ? (ConfigMap{{"name", "x"}}) : ConfigMap{}) << c.path;
  }
}

TEST(ConfigMaps, LaterLinesWin) {
  ConfigMap m;
  LinesToMapStringString({"k|1", "k|2"}, m);
  EXPECT_EQ(m["k"], "2");
}

// One optional sign, then decimal digits only. Any other value drops its line instead of storing
// 0: 12a, a leading space, an empty value, +-1, 0x10, and twenty nines, which overflow 64 bits.
TEST(ConfigMaps, NumbersAreStrictDecimal64Bit) {
  NumberMap m;
  LinesToMapStringInt({"x|42", "y|-7", "z|+3", "u|12a", "v| 5", "w|" + std::string(20, '9'), "e|", "p|+-1", "q|0x10",
                       "big|9223372036854775807", "small|-9223372036854775808", "lead|007", "two|1|2"},
                      m);
  EXPECT_EQ(m, (NumberMap{{"x", 42},
                          {"y", -7},
                          {"z", 3},
                          {"big", INT64_MAX},
                          {"small", INT64_MIN},
                          {"lead", 7}}));
}

TEST(WriteConfig, RoundTripsAndWritesBarsUnescaped) {
  TempDir d;
  const std::string f = d.path("w.cfg");
  // Bars are not escaped, so a value holding one does not survive: A|B is written as it stands and
  // read back as A.
  ASSERT_FALSE(WriteConfig(f, {{"name", "A|B"}, {"zone", "custom"}}));
  EXPECT_EQ(read_file(f), "name|A|B\nzone|custom\n");
  ConfigMap back;
  ASSERT_FALSE(ReadConfig(f, back));
  EXPECT_EQ(back["name"], "A");
  ASSERT_FALSE(WriteConfig(f, {}));
  EXPECT_EQ(read_file(f), "");
}

TEST(WriteConfig, ReplacesTheFileWholeAndKeepsItsPermissions) {
  TempDir d;
  const std::string f = d.write("w.cfg", "name|old\n");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  // The file is replaced by a rename, so the 0640 set above has to be carried over to the new one.
  ASSERT_FALSE(WriteConfig(f, {{"name", "new"}}));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(f), "name|new\n");
  // Nothing but the file itself is left in its folder.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteConfig, FailureLeavesNothingBehind) {
  TempDir d;
  // A folder in the way of the target: the rename cannot replace it.
  d.mkdir("blocked.cfg/inner");
  // The two writes fail at different points: here the target cannot be replaced, below there is no
  // folder to write in.
  EXPECT_TRUE(WriteConfig(d.path("blocked.cfg"), {{"a", "b"}}));
  EXPECT_TRUE(WriteConfig(d.path("no/such/folder.cfg"), {{"a", "b"}}));
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  // The one entry is blocked.cfg itself.
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

TEST(SmallHelpers, FlagsDefaultsAndClamp) {
  // Only the exact lower-case word counts as true; other spellings, spaces and 1 are false.
  for (const char* s : {"True", "1", "yes", " true", "TRUE", ""}) EXPECT_FALSE(StringToBool(s)) << s;
  EXPECT_TRUE(StringToBool("true"));
  EXPECT_EQ(BoolToString(false), "false");
  ConfigMap m{{"zone", ""}};
  // A key that is present with an empty value counts as set, so zone stays empty and only disabled
  // is added.
  MapDefault(m, "zone", "custom");
  MapDefault(m, "disabled", "false");
  EXPECT_EQ(m, (ConfigMap{{"zone", ""}, {"disabled", "false"}}));
  EXPECT_TRUE(HasKey(m, "zone"));
  // The value is the middle argument, between the two bounds: 64 comes down to 32. A NaN passes
  // through unchanged.
  EXPECT_EQ(Clamp<std::int64_t>(1, 64, 32), 32);
  EXPECT_EQ(Clamp<std::int64_t>(1, -5, 32), 1);
  EXPECT_EQ(Clamp<float>(10, 17.5f, 40), 17.5f);
  EXPECT_TRUE(std::isnan(Clamp<float>(10, NAN, 40)));
}

TEST(IsFileExist, OnlyAbsenceIsFalse) {
  TempDir d;
  const std::string f = d.write("file", "x");
  EXPECT_TRUE(IsFileExist(f));
  EXPECT_TRUE(IsFileExist(d.path()));
  EXPECT_FALSE(IsFileExist(d.path("absent")));
  // The system answers "not a directory" here, not "no such file", and only the latter counts as
  // absence.
  EXPECT_TRUE(IsFileExist(f + "/below-a-file"));  // not examinable, but not reported absent
}

}  // namespace
