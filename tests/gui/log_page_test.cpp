// Which lines of the session log the Log tab shows.
#include <gtest/gtest.h>

#include "gui/log_page.h"

namespace {

TEST(LogLinesShown, OneAddonOrAllTheSearchAndErrorsFirst) {
  const QString log = QStringLiteral(
      "INFO : a.cpp:1: New QuillMarten Updater session\n"
      "INFO : a.cpp:2: User : Update_one /xp/Aircraft/Cub\n"
      "INFO : a.cpp:3: Error downloading /xp/Aircraft/Cub/wing.obj http://r/wing.obj HTTP status 404\n"
      "INFO : a.cpp:4: User : Update_one /xp/Aircraft/Cub Deluxe\n"
      "INFO : a.cpp:5: Error reading /xp/Custom Scenery/Field open failed\n"
      "INFO : a.cpp:6: Retrying wing.obj from http://r/ to /xp/Aircraft/Cub\n");
  struct Case {
    const char* folder;
    const char* search;
    std::vector<int> lines;  // by their number in the log, in the order shown
  };
  const Case cases[] = {
      {"", "", {3, 5, 1, 2, 4, 6}},
      // A folder whose name begins another's shows the other's lines too: a path in the log
      // has no mark where it ends.
      {"/xp/Aircraft/Cub", "", {3, 2, 4, 6}},
      {"/xp/Custom Scenery/Field", "", {5}},
      {"", "retrying", {6}},
      {"/xp/Aircraft/Cub", "ERROR", {3}},
      {"", "nothing like it", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "|" + c.search);
    const QStringList shown = log_lines_shown(log, c.folder, c.search);
    std::vector<int> got;
    for (const QString& line : shown) got.push_back(line.section(':', 2, 2).toInt());
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
