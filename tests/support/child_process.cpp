/*
 * Starts programs with posix_spawn, either run to their end with output caught in files, or kept
 * running with standard output on a pipe. Both ways build the file actions, arguments and
 * environment first and turn the wait status into one exit code. In ChildProcess, pid_ is above
 * zero only until the program is reaped, and stop, wait, running and the destructor all go by
 * that.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "support/temp_dir.h"

extern char** environ;

namespace {

// The pointers lead into the strings of `argv`, which must outlive the result; the null at the end
// marks where the list stops.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The test's environment without the variables `spawn` takes out.
struct Environment {
  explicit Environment(const Spawn& spawn) {
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      const std::string_view name = var.substr(0, var.find('='));
      bool keep = true;
      // The whole name before '=' must match: taking out HOME drops "HOME=/x" but keeps
      // "HOMEPATH=/x".
      for (const std::string& u : spawn.unset) keep = keep && name != u;
      if (keep) vars.push_back(*e);
    }
    vars.push_back(nullptr);
  }
  std::vector<char*> vars;
};

// The file actions that start the program in `spawn.cwd`.
void start_in(posix_spawn_file_actions_t& actions, const Spawn& spawn) {
  if (!spawn.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd.c_str());
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal that interrupts the wait is no result, so the wait starts again.
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const Spawn& spawn) {
  TempDir d;
  // Files take any amount of output, so the program cannot block on a full pipe while this
  // function waits for it before reading.
  const std::string in = d.write("stdin", spawn.input), out = d.path("stdout"), err = d.path("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  start_in(actions, spawn);
  pid_t pid = -1;
  auto args = c_args(argv);
  Environment env(spawn);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.vars.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  RunResult r;
  r.exit_code = wait_for(pid);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_file, const Spawn& spawn) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; only the copy made as
  // descriptor 1 stays open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Added after the redirections, which are carried out in order, so a relative `stderr_file` is
  // still resolved in the test's own directory.
  start_in(actions, spawn);
  auto args = c_args(argv);
  Environment env(spawn);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.vars.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_fd_ = fds[0];
  // The destructor does not run when a constructor throws, so the read end is closed here.
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL);
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string ChildProcess::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, so the ten seconds hold
    // for the whole call.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t nl = buffered_.find('\n');
  std::string line = buffered_.substr(0, nl);
  // Whatever came after the line feed stays buffered for the next call.
  buffered_.erase(0, nl + 1);
  return line;
}

int ChildProcess::stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  return wait();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  const int code = wait_for(pid_);
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return code;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, 0 means still running. When the program has ended, its exit code is dropped
  // here, and a later wait or stop returns -1.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}
