/*
 * Checks the text the session log produces: how values are rendered, that control bytes and
 * concurrent writers cannot break a line, and what opening a file does. Tests of whole lines log
 * while a LogCapture is alive, then split its text with a shared helper and compare count and
 * content.
 */
#include "base/session_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "session/preferences.h"
#include "support/temp_dir.h"

namespace {

// A final newline adds no empty entry, so the size equals the number of lines logged.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(SessionLog, LineFormatAndValueForms) {
  LogCapture log;
  LogInfo("Reading config: Startup/Verbose/Size/Downloads", std::int64_t{0}, false, 16.0f, std::int64_t{16});
  LogInfo("size", 17.5f, Error("open x: denied"), ConfigMap{{"zone", "custom"}, {"name", "A 320"}});
  LogDebug("hidden while verbose is off");
  log.set_verbose(true);
  LogDebug("Selected :", "");
  log.set_verbose(false);

  const auto lines = lines_of(log.text());
  // Four calls but three lines: the LogDebug made before set_verbose(true) leaves nothing.
  ASSERT_EQ(lines.size(), 3u);
  const std::regex info(R"(INFO : \d{4}/\d\d/\d\d \d\d:\d\d:\d\d session_log\.cpp:\d+: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, info)) << lines[0];
  EXPECT_EQ(m[1], "Reading config: Startup/Verbose/Size/Downloads 0 false 16 16");
  ASSERT_TRUE(std::regex_match(lines[1], m, info)) << lines[1];
  // Map keys come out sorted, name before zone, though given the other way round.
  EXPECT_EQ(m[1], "size 17.5 open x: denied map[name:A 320 zone:custom]");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(DEBUG: .* session_log\.cpp:\d+: Selected : )"))) << lines[2];
}

// A value from a server or a file name may hold what a terminal or a reader of the log
// would take for a new line or a command: it stays on its own line, visibly escaped.
TEST(SessionLog, ControlBytesInValuesStayOnTheirLine) {
  LogCapture log;
  // The explicit length 8 keeps the bytes after the NUL in the string.
  LogInfo("version", "1.0\rINFO : forged\nINFO : forged too", "\x1b[2Jgone", std::string("nul\0here", 8), "tab\there");
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_TRUE(lines[0].ends_with(
      "version 1.0\\x0dINFO : forged\\x0aINFO : forged too \\x1b[2Jgone nul\\x00here tab\there"))
      << lines[0];
  // getline splits only at \n, so a raw \r would not change the line count.
  EXPECT_EQ(lines[0].find('\r'), std::string::npos);
}

TEST(SessionLog, RecordRendering) {
  Preferences p;
  EXPECT_EQ(log_text(p), "{0 false 16 16}");
}

TEST(SessionLog, LinesFromManyThreadsNeverMix) {
  LogCapture log;
  std::vector<std::thread> threads;
  const std::string payload(300, 'z');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) LogInfo("thread", t, payload);
    });
  for (auto& t : threads) t.join();
  const auto lines = lines_of(log.text());
  // 8 threads times 200 lines each; a lost line would lower the count.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_TRUE(l.starts_with("INFO : ") && l.ends_with(payload)) << l;
}

TEST(SessionLog, OpeningTruncatesAndReportsFailure) {
  TempDir d;
  const std::string f = d.write("quillmarten_updater_log.txt", "previous session\n");
  SessionLog log;
  // A result that tests false means the file was opened.
  ASSERT_FALSE(log.open(f));
  EXPECT_EQ(read_file(f), "");
  d.mkdir("folder.txt");
  EXPECT_TRUE(log.open(d.path("folder.txt")));
}

}  // namespace
