#include "gui/session_end.h"

#include <QApplication>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

// The handler may only write to a pipe; the event loop reads it and closes the windows.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &c, 1);
}

}  // namespace

void close_windows_on_signals() {
  if (signal_pipe[0] >= 0 || ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void watch_signals(QApplication& app) {
  if (signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char buf[16];
    while (::read(signal_pipe[0], buf, sizeof buf) > 0) {
    }
    QApplication::closeAllWindows();
  });
}

#else

// A Windows program has no console to press Ctrl-C in; the session's end closes the window.
void close_windows_on_signals() {}
void watch_signals(QApplication&) {}

#endif
