/*
 * Exercises how a Session loads and saves its preferences inside a temporary X-Plane folder,
 * judging the outcome mainly by the log. A load logs the record it starts from, an error line if
 * reading failed, the record as read, and last a summary of the clamped values. The tests pick
 * messages by position, so a good load gives three and a failed one four. Adding or reordering log
 * lines in load_config or save_config breaks them.
 */
#include "session/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "session/session.h"
#include "support/temp_dir.h"
#include "support/xplane_fixture.h"

namespace {

// The messages of the log's lines, without prefix, time and source location.
std::vector<std::string> messages(const std::string& log) {
  // A line that does not match the pattern in full is dropped without notice, so the sizes
  // asserted below count INFO messages only. Failures to load or save are logged as INFO too and
  // therefore show up here.
  std::vector<std::string> out;
  std::istringstream in(log);
  const std::regex line(R"(INFO : \S+ \S+ \S+: (.*))");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1]);
  }
  return out;
}

// The order of the members matters: session is built from xp.root(), so xp has to be declared
// before it.
class LoadConfig : public ::testing::Test {
 protected:
  std::string prefs_file() const { return xp.path("Output/preferences/quillmarten_updater_go.json"); }
  XPlaneFixture xp;
  LogCapture log;
  Session session{xp.root()};
};

TEST_F(LoadConfig, FirstRunLogsDefaultsAndTheMissingFile) {
  // An unrelated file in the preferences folder must not be taken for the updater's own, which
  // stays missing.
  xp.write("Output/preferences/other.json", "{}");
  session.load_config();
  const auto m = messages(log.text());
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], "{0 false 16 16}");
  // Only the start is compared, since the rest is the error's own text.
  EXPECT_TRUE(m[1].starts_with("Error persist.Load " + prefs_file() + " ")) << m[1];
  EXPECT_EQ(m[2], "{0 false 16 16}");
  EXPECT_EQ(m[3], "Reading config: Startup/Verbose/Size/Downloads 0 false 16 16");
}

TEST_F(LoadConfig, ValuesAreClampedAfterLoading) {
  // Downloads is held to 1 to 32, TextSize to 10 to 40 and Startup to 0 to 2; a value outside
  // moves to the nearer end.
  struct Case {
    const char* json;
    const char* read;  // the record as read, before clamping
    const char* clamped;
  } cases[] = {
      {R"({"Downloads": 64})", "{0 false 16 64}", "0 false 16 32"},
      {R"({"Downloads": 0})", "{0 false 16 0}", "0 false 16 1"},
      {R"({"Downloads": -5})", "{0 false 16 -5}", "0 false 16 1"},
      {R"({"TextSize": 8})", "{0 false 8 16}", "0 false 10 16"},
      {R"({"TextSize": 55.5})", "{0 false 55.5 16}", "0 false 40 16"},
      {R"({"Startup": 3})", "{3 false 16 16}", "2 false 16 16"},
      {R"({"Startup": -1, "Verbose": true})", "{-1 true 16 16}", "0 true 16 16"},
  };
  for (const auto& c : cases) {
    // A new capture for each row hides the fixture's and receives the row's lines, so positions
    // count from this load.
    LogCapture fresh;
    xp.write("Output/preferences/quillmarten_updater_go.json", c.json);
    // The same session loads every row, and each load starts again from the defaults: after the
    // row that clamps Downloads to 1, the next one reads 16.
    session.load_config();
    const auto m = messages(fresh.text());
    // Three messages mean no error line: a value out of range is corrected, not reported.
    ASSERT_EQ(m.size(), 3u) << c.json;
    EXPECT_EQ(m[1], c.read);
    EXPECT_EQ(m[2], std::string("Reading config: Startup/Verbose/Size/Downloads ") + c.clamped);
  }
}

TEST_F(LoadConfig, AMistypedMemberIsReportedWhileTheOthersApply) {
  xp.write("Output/preferences/quillmarten_updater_go.json", R"({"Verbose": "yes", "Downloads": 4})");
  session.load_config();
  const auto m = messages(log.text());
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m[1].starts_with("Error persist.Load ")) << m[1];
  EXPECT_EQ(m[3], "Reading config: Startup/Verbose/Size/Downloads 0 false 16 4");
}

// What cannot be taken from the file is reported on the error line, and the value it
// would have set keeps its default; the rest of the file still applies.
TEST_F(LoadConfig, RefusedValuesAndFilesKeepTheDefaults) {
  const std::string file = prefs_file();
  // Returns a closure, so the file is written when its row runs, not while the table is built. The
  // text is captured by value because the argument is gone by then.
  const auto write = [this](std::string text) { return [this, text] { xp.write("Output/preferences/quillmarten_updater_go.json", text); }; };
  // The oversized row holds valid JSON of 16 bytes and 1,048,576 blanks. Its Downloads of 8 would
  // apply if size were not checked, so the expected 16 shows the file was refused whole.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // the error line's text after the path, "" for none
    const char* values;
  } cases[] = {
      {"beyond the signed range", write(R"({"Downloads": 9223372036854775808, "Startup": 1})"),
       "json: cannot unmarshal number into field Downloads of type int64", "1 false 16 16"},
      {"largest unsigned", write(R"({"Startup": 18446744073709551615})"),
       "json: cannot unmarshal number into field Startup of type int64", "0 false 16 16"},
      {"exact name after a loose one", write(R"({"downloads": 4, "Downloads": 8})"), "", "0 false 16 8"},
      {"exact name before a loose one", write(R"({"Downloads": 8, "DOWNLOADS": 4})"), "", "0 false 16 8"},
      {"larger than 1 MiB", write(R"({"Downloads": 8})" + std::string(1 << 20, ' ')), file + " is larger than 1 MiB",
       "0 false 16 16"},
      {"a pipe",
       [&file] {
         // The row before left a regular file here, and mkfifo fails on a name that exists.
         std::filesystem::remove(file);
         // Opening a pipe that has no writer normally blocks, so a load that did not look at the
         // file type could hang. A failed ASSERT leaves only this lambda; the loop would go on.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       file + " is not a regular file", "0 false 16 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture fresh;
    c.arrange();
    session.load_config();
    const auto m = messages(fresh.text());
    ASSERT_EQ(m.size(), c.error.empty() ? 3u : 4u);
    if (!c.error.empty()) {
      EXPECT_EQ(m[1], "Error persist.Load " + file + " " + c.error);
    }
    // The summary comes last with or without an error line, hence back() and not a fixed index.
    EXPECT_EQ(m.back(), std::string("Reading config: Startup/Verbose/Size/Downloads ") + c.values);
  }
}

TEST_F(LoadConfig, SaveWritesTheFileAndLogsEvenWhenItFails) {
  session.load_config();
  session.conf.Downloads = 8;
  session.save_config();
  EXPECT_EQ(read_file(prefs_file()), "{\n\t\"Startup\": 0,\n\t\"Verbose\": false,\n\t\"TextSize\": 16,\n\t\"Downloads\": 8\n}");

  // This session never loads, so apart from Downloads the summary shows the defaults.
  Session elsewhere(xp.path("gone"));  // no preferences folder there
  elsewhere.conf.Downloads = 8;
  elsewhere.save_config();
  // Both sessions log to the same capture, so the failed save is read from the end: its error
  // line, then its summary.
  const auto m = messages(log.text());
  ASSERT_GE(m.size(), 2u);
  EXPECT_TRUE(m[m.size() - 2].starts_with("Error persist.Save " + xp.path("gone/Output/preferences/quillmarten_updater_go.json")));
  EXPECT_EQ(m.back(), "Saving config: Startup/Verbose/Size/Downloads 0 false 16 8");
}

}  // namespace
