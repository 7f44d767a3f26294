#pragma once
// Programs started by a test: run to the end, or kept running and stopped by their PID.
#include <sys/types.h>

#include <string>
#include <vector>

// Where and with what a program starts: the working directory (the test's own when
// empty), the variables taken out of the test's environment, and its input.
struct Spawn {
  std::string cwd;
  std::vector<std::string> unset;
  std::string input = {};  // what run_program's standard input reads
};

struct RunResult {
  int exit_code = -1;  // 128 + signal number when killed
  std::string out, err;
};

// Runs argv[0] with the arguments and waits for it; standard output and error are captured,
// and standard input reads `spawn.input`.
RunResult run_program(const std::vector<std::string>& argv, const Spawn& spawn = {});

// A program left running; standard output comes through a pipe, standard error goes to a
// file. Killed by its PID when the object goes, if still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_file, const Spawn& spawn = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output without its line feed; "" after 10 s or at its end.
  std::string read_line();
  // Sends the signal and waits for the exit: the exit code, or 128 + signal when killed.
  int stop(int sig);
  // Waits for an exit without signalling.
  int wait();
  // False once the program has ended (it is then reaped).
  bool running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};
