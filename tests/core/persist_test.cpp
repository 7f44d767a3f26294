#include <gtest/gtest.h>

#include "session/preferences.h"
#include "base/session_log.h"
#include "support/temp_dir.h"

namespace {

std::string record(const Preferences& p) { return log_text(p); }

TEST(Persist, SavedFileFormat) {
  TempDir d;
  Preferences p;
  const std::string f = d.path("prefs.json");
  ASSERT_FALSE(persist::Save(f, p));
  EXPECT_EQ(read_file(f), "{\n\t\"Startup\": 0,\n\t\"Verbose\": false,\n\t\"TextSize\": 16,\n\t\"Downloads\": 16\n}");
  p.Startup = 2;
  p.Verbose = true;
  p.TextSize = 17.5f;
  p.Downloads = 4;
  ASSERT_FALSE(persist::Save(f, p));
  Preferences back;
  ASSERT_FALSE(persist::Load(f, back));
  EXPECT_EQ(record(back), "{2 true 17.5 4}");
  EXPECT_NE(read_file(f).find("\"TextSize\": 17.5,"), std::string::npos);
}

TEST(Persist, DecodingRules) {
  struct Case {
    const char* json;
    const char* record;  // starting from the defaults
    bool error;
  } cases[] = {
      {R"({"Downloads": 64})", "{0 false 16 64}", false},  // clamping belongs to load_config
      {R"({"startup": 1})", "{1 false 16 16}", false},
      // A member named exactly wins over one that differs in case, wherever each stands;
      // among members that differ alike, the later one.
      {R"({"STARTUP": 1, "Startup": 2})", "{2 false 16 16}", false},
      {R"({"Startup": 2, "STARTUP": 1})", "{2 false 16 16}", false},
      {R"({"Startup": 2, "startup": 1})", "{2 false 16 16}", false},
      {R"({"verbose": "yes", "Verbose": true})", "{0 true 16 16}", false},
      {R"({"startup": 1, "STARTUP": 2})", "{2 false 16 16}", false},
      {R"({"Startup": 1, "Startup": 2})", "{2 false 16 16}", false},
      {R"({"Verbose": "yes", "Downloads": 3})", "{0 false 16 3}", true},
      {R"({"Downloads": 4.5, "Startup": 1})", "{1 false 16 16}", true},
      {R"({"Downloads": 1e2})", "{0 false 16 16}", true},
      {R"({"Downloads": 99999999999999999999})", "{0 false 16 16}", true},
      // The 64-bit range: its ends fit, one past them is refused rather than wrapped.
      {R"({"Downloads": 9223372036854775807})", "{0 false 16 9223372036854775807}", false},
      {R"({"Startup": -9223372036854775808})", "{-9223372036854775808 false 16 16}", false},
      {R"({"Downloads": 9223372036854775808})", "{0 false 16 16}", true},
      {R"({"Startup": 18446744073709551615})", "{0 false 16 16}", true},
      {R"({"Startup": -9223372036854775809})", "{0 false 16 16}", true},
      {R"({"TextSize": 20, "Extra": [1, 2]})", "{0 false 20 16}", false},
      {R"({"TextSize": null, "Verbose": true})", "{0 true 16 16}", false},
      {R"({"TextSize": 1e39})", "{0 false 16 16}", true},
      {R"({"Startup": 1} {"Startup": 2})", "{1 false 16 16}", false},  // only the first value counts
      {R"({"Startup": 1} trailing garbage)", "{1 false 16 16}", false},
      {"", "{0 false 16 16}", true},
      {"not json", "{0 false 16 16}", true},
      {R"([{"Startup": 1}])", "{0 false 16 16}", true},
      {R"({"Startup": 1)", "{0 false 16 16}", true},
  };
  for (const auto& c : cases) {
    Preferences p;
    Error e = persist::Unmarshal(c.json, p);
    EXPECT_EQ(static_cast<bool>(e), c.error) << c.json << " " << e.text();
    EXPECT_EQ(record(p), c.record) << c.json;
  }
}

// The speed limit comes after the four older members, and only when there is one: a file
// without it means no limit, so a file without a limit stays as it always was.
TEST(Persist, SpeedLimit) {
  struct Case {
    const char* json;
    double limit;  // starting from 7
    bool error;
  } cases[] = {
      {R"({"Startup": 1, "Verbose": false, "TextSize": 16, "Downloads": 16})", 7, false},
      {R"({"SpeedLimit": 2.5})", 2.5, false},
      {R"({"speedlimit": 3})", 3, false},
      {R"({"SpeedLimit": "fast"})", 7, true},
  };
  for (const auto& c : cases) {
    Preferences p;
    p.SpeedLimit = 7;
    Error e = persist::Unmarshal(c.json, p);
    EXPECT_EQ(static_cast<bool>(e), c.error) << c.json << " " << e.text();
    EXPECT_EQ(p.SpeedLimit, c.limit) << c.json;
  }
  Preferences p;
  p.SpeedLimit = 1.5;
  EXPECT_EQ(persist::Marshal(p),
            "{\n\t\"Startup\": 0,\n\t\"Verbose\": false,\n\t\"TextSize\": 16,\n\t\"Downloads\": 16,\n\t\"SpeedLimit\": 1.5\n}");
}

// Updates kept for undo: within 0 to 10, written only when not the default of one.
TEST(Persist, UndoKept) {
  struct Case {
    const char* json;
    std::int64_t kept;  // starting from the default, 1
    bool error;
  } cases[] = {
      {R"({"Startup": 1})", 1, false},      {R"({"UndoKept": 3})", 3, false},
      {R"({"undokept": 0})", 0, false},     {R"({"UndoKept": 99})", 10, false},
      {R"({"UndoKept": -1})", 0, false},    {R"({"UndoKept": "two"})", 1, true},
  };
  for (const auto& c : cases) {
    Preferences p;
    Error e = persist::Unmarshal(c.json, p);
    EXPECT_EQ(static_cast<bool>(e), c.error) << c.json << " " << e.text();
    EXPECT_EQ(p.UndoKept, c.kept) << c.json;
  }
  Preferences p;
  EXPECT_EQ(persist::Marshal(p).find("UndoKept"), std::string::npos);
  p.UndoKept = 3;
  EXPECT_EQ(persist::Marshal(p),
            "{\n\t\"Startup\": 0,\n\t\"Verbose\": false,\n\t\"TextSize\": 16,\n\t\"Downloads\": 16,\n\t\"UndoKept\": 3\n}");
}

TEST(Persist, MissingFileIsAnError) {
  TempDir d;
  Preferences p;
  Error e = persist::Load(d.path("none.json"), p);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("No such file"), std::string::npos);
}

}  // namespace
