#pragma once
// Ctrl-C for the command line: the window closes itself on these signals, a command
// cancels its work instead and then ends as usual.
#include <functional>
#include <memory>

class InterruptWatch {
 public:
  // From now on, Ctrl-C (and on POSIX systems SIGTERM and SIGHUP) calls `on_interrupt`
  // on a thread of the watch's own, once per signal, instead of ending the process.
  explicit InterruptWatch(std::function<void()> on_interrupt);
  // Gives the signals back to the system.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
