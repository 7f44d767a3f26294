// The built program started as a pilot starts it: from the X-Plane root, from elsewhere
// with the program in the root, or from nowhere near an X-Plane installation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string updater_exe = UPDATER_EXE;
const std::string make_demo = std::string(QM_SOURCE_DIR) + "/scripts/make-demo";
const char* const log_name = "quillmarten_updater_log.txt";

struct Outcome {
  int exit_code = -1;  // -1 when the program did not end by itself
  std::string out, err;
};

class UpdaterRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.mkdir("elsewhere");
    tmp_.mkdir("io");
  }

  // A demo X-Plane root with its add-ons, built by the script that `make run` uses.
  fs::path demo_root() {
    const fs::path root = base_ / "X-Plane 12";
    const std::string cmd = "'" + make_demo + "' '" + root.string() + "' http://127.0.0.1:9 >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return root;
  }

  // When to ask the program to stop as a desktop session would ask it (SIGTERM), which
  // closes its window like the user does; never when empty.
  using CloseWhen = std::function<bool(pid_t)>;

  // Starts the program in `cwd` with `argv0` as its own path; the window draws offscreen.
  // Its output goes to io/<io>out and io/<io>err.
  pid_t launch(const fs::path& cwd, const std::string& argv0, const std::string& io = "std") {
    const std::string exe = updater_exe;
    const std::string out_path = output(io, "out"), err_path = output(io, "err");
    const std::string dir = cwd.string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("QT_QPA_PLATFORM=", 0) != 0) env_text.emplace_back(*e);
    env_text.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = argv0;
    char* argv[] = {arg0.data(), nullptr};

    // The close condition may watch these files: no output of an earlier start may stay.
    fs::remove(out_path);
    fs::remove(err_path);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
      execve(exe.c_str(), argv, envp.data());
      _exit(127);
    }
    if (pid < 0) ADD_FAILURE() << "fork failed";
    return pid;
  }

  // Waits for the end of a launched program, asking it to stop once `close` holds.
  Outcome wait_for_end(pid_t pid, const CloseWhen& close = {}, const std::string& io = "std") {
    Outcome r;
    if (pid < 0) return r;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool asked = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (!asked && close && close(pid)) {
        kill(pid, SIGTERM);
        asked = true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "updater did not end within 60 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = read_file(output(io, "out"));
    r.err = read_file(output(io, "err"));
    return r;
  }

  Outcome start(const fs::path& cwd, const std::string& argv0, const CloseWhen& close = {}) {
    return wait_for_end(launch(cwd, argv0), close);
  }

  std::string output(const std::string& io, const char* stream) const { return (base_ / "io" / (io + stream)).string(); }

  static CloseWhen file_holds(const fs::path& file, const std::string& text) {
    return [file, text](pid_t) { return read_file(file.string()).find(text) != std::string::npos; };
  }
  // The window opens once discovery is done: close it then.
  static CloseWhen after_discovery(const fs::path& root) {
    return file_holds(root / log_name, "Base directory for build_addons_list()");
  }
  CloseWhen after_abort_line() const { return file_holds(output("std", "out"), "Aborting GUI session"); }
  // A program that writes nothing is asked to stop once it catches SIGTERM: before, the
  // signal would end it rather than close its window.
  static CloseWhen once_it_catches_terminate() {
    return [](pid_t pid) {
      std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
      }
      return false;
    };
  }

  TempDir tmp_;
  fs::path base_ = fs::canonical(tmp_.path());
};

// The messages of a session log's information and debug lines, checking the line form.
struct Log {
  std::vector<std::string> info;
  int debug_lines = 0;
};

Log parse_log(const fs::path& p) {
  static const std::regex line(R"(^(INFO : |DEBUG: )\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ :]+:\d+: (.*)$)");
  Log log;
  std::istringstream in(read_file(p.string()));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << "not a log line: " << l;
      continue;
    }
    if (m[1] == "DEBUG: ")
      ++log.debug_lines;
    else
      log.info.push_back(m[2]);
  }
  return log;
}

int count_prefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// --- The root is found: start-up runs to its end and the log tells the session. ---

TEST_F(UpdaterRuns, StartedInTheRootWritesTheSessionLogAndNothingElse) {
  const fs::path root = demo_root();
  const Outcome r = start(root, updater_exe, after_discovery(root));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");

  const Log log = parse_log(root / log_name);
  ASSERT_GE(log.info.size(), 9u) << read_file((root / log_name).string());
  EXPECT_EQ(log.info[0], "-------------------------------");
  EXPECT_EQ(log.info[1], "New QuillMarten Updater session");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(log.info[2], "Running linux amd64");
#endif
  EXPECT_EQ(log.info[3], "Working directory " + root.string());
  // No preferences file yet: defaults, the failed read, defaults, the values in use.
  const std::string prefs = (root / "Output/preferences/quillmarten_updater_go.json").string();
  EXPECT_EQ(log.info[4], "{0 false 16 16}");
  EXPECT_EQ(log.info[5].rfind("Error persist.Load " + prefs + " ", 0), 0u) << log.info[5];
  EXPECT_EQ(log.info[6], "{0 false 16 16}");
  EXPECT_EQ(log.info[7], "Reading config: Startup/Verbose/Size/Downloads 0 false 16 16");
  EXPECT_EQ(log.info[8], "Base directory for build_addons_list() " + root.string());
  // Discovery ran: the demo's five managed add-ons, the linked scenery among them.
  EXPECT_EQ(count_prefixed(log.info, "Found addon at "), 5);
  EXPECT_EQ(log.debug_lines, 0);
  // Closing the window ends the session: the exit line, then the preferences are saved.
  ASSERT_GE(log.info.size(), 2u);
  EXPECT_EQ(log.info[log.info.size() - 2], "QuillMarten Updater exiting nicely from GUI session");
  EXPECT_EQ(log.info.back(), "Saving config: Startup/Verbose/Size/Downloads 0 false 16 16");
  EXPECT_EQ(read_file(prefs), "{\n\t\"Startup\": 0,\n\t\"Verbose\": false,\n\t\"TextSize\": 16,\n\t\"Downloads\": 16\n}");
}

TEST_F(UpdaterRuns, VerbosePreferenceAddsDebugLines) {
  const fs::path root = demo_root();
  std::ofstream(root / "Output/preferences/quillmarten_updater_go.json") << R"({"Verbose": true, "Downloads": 64})";
  const Outcome r = start(root, updater_exe, after_discovery(root));
  EXPECT_EQ(r.exit_code, 0);
  const Log log = parse_log(root / log_name);
  EXPECT_EQ(count_prefixed(log.info, "Reading config: Startup/Verbose/Size/Downloads 0 true 16 32"), 1);
  EXPECT_GT(log.debug_lines, 0);
}

TEST_F(UpdaterRuns, ProgramInTheRootIsFoundFromAnotherFolder) {
  const fs::path root = demo_root();
  fs::create_symlink(updater_exe, root / "updater");
  const Outcome r = start(base_ / "elsewhere", (root / "updater").string(), after_discovery(root));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Trying " + root.string() + "\n");
  const Log log = parse_log(root / log_name);
  ASSERT_GE(log.info.size(), 4u);
  EXPECT_EQ(log.info[3], "Working directory " + root.string());
  EXPECT_FALSE(fs::exists(base_ / "elsewhere" / log_name));
}

TEST_F(UpdaterRuns, SecondStartEmptiesThePreviousLog) {
  const fs::path root = demo_root();
  // Longer than a whole session's log, so that a log written over without truncation shows.
  std::ofstream(root / log_name) << "stale line from the last session\n" << std::string(200000, 'x');
  ASSERT_EQ(start(root, updater_exe, after_discovery(root)).exit_code, 0);
  const std::string text = read_file((root / log_name).string());
  EXPECT_EQ(text.find("stale"), std::string::npos);
  EXPECT_EQ(text.find("xxxx"), std::string::npos);
  EXPECT_EQ(parse_log(root / log_name).info.at(0), "-------------------------------");
}

TEST_F(UpdaterRuns, DeveloperMarkerGreetsAndCarriesOnWhenTheHomeFolderIsMissing) {
  if (fs::exists("/XP12")) GTEST_SKIP() << "this machine has the developer's X-Plane folder";
  const fs::path root = demo_root();
  std::ofstream(root / "dad_is_here");
  const Outcome r = start(root, updater_exe, after_discovery(root));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Feeling at home!\n");
  EXPECT_TRUE(fs::exists(root / log_name));
}

// A second start in a root where the program runs leaves the first one's log and files
// alone: it says so in a window of its own and ends with code 0.
TEST_F(UpdaterRuns, SecondStartInTheSameRootLeavesTheFirstAlone) {
  const fs::path root = demo_root();
  const pid_t first = launch(root, updater_exe, "first");
  // Ready once its discovery has ended, all five add-ons found: the log then stays as it is.
  const auto first_ready = [&root] {
    return fs::exists(root / log_name) && count_prefixed(parse_log(root / log_name).info, "Found addon at ") == 5;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!first_ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string first_log = read_file((root / log_name).string());
  ASSERT_NE(first_log.find("Base directory for build_addons_list()"), std::string::npos) << first_log;

  const Outcome second = start(root, updater_exe, once_it_catches_terminate());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(read_file((root / log_name).string()), first_log);
  EXPECT_TRUE(fs::is_regular_file(root / "quillmarten_updater.lock"));

  // The first runs on and ends as usual; then the root is free for the next start.
  const Outcome first_end = wait_for_end(first, [](pid_t) { return true; }, "first");
  EXPECT_EQ(first_end.exit_code, 0);
  EXPECT_EQ(parse_log(root / log_name).info.back(), "Saving config: Startup/Verbose/Size/Downloads 0 false 16 16");
  // The close condition must not find the first one's lines.
  fs::remove(root / log_name);
  EXPECT_EQ(start(root, updater_exe, after_discovery(root)).exit_code, 0);
  EXPECT_EQ(count_prefixed(parse_log(root / log_name).info, "Found addon at "), 5);
}

// --- Start-up ends early: no log, or a log that cannot be opened. ---

TEST_F(UpdaterRuns, NoRootAnywhereAbortsWithoutALog) {
  const fs::path elsewhere = base_ / "elsewhere";
  const fs::path exe_dir = fs::path(updater_exe).parent_path();
  struct Case {
    const char* what;
    std::string argv0;
    std::string out;
  };
  const Case cases[] = {
      {"program's own path",
       updater_exe,
       "Trying " + exe_dir.string() + "\nAborting GUI session: X-Plane installation not found here " +
           fs::canonical(exe_dir).string() + "\n"},
      {"bare program name",
       "updater",
       "Trying .\nAborting GUI session: X-Plane installation not found here " + elsewhere.string() + "\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = start(elsewhere, c.argv0, after_abort_line());
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_FALSE(fs::exists(elsewhere / log_name)) << c.what;
    EXPECT_FALSE(fs::exists(exe_dir / log_name)) << c.what;
  }
}

TEST_F(UpdaterRuns, LogThatCannotBeOpenedEndsWithCodeOne) {
  const fs::path root = demo_root();
  fs::create_directory(root / log_name);
  const Outcome r = start(root, updater_exe);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*Is a directory\n)")))
      << r.err;
  // Nothing else happened: no preferences were written.
  EXPECT_FALSE(fs::exists(root / "Output/preferences/quillmarten_updater_go.json"));
}

}  // namespace
