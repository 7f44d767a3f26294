/*
 * Carries a signal into Qt's event loop: the handler writes a byte to a socket pair, and a
 * notifier on the other end closes the windows. catch_terminate_signals has to come first, since
 * close_windows_on_terminate does nothing without the pair.
 */
#include "app/terminate_signal.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

namespace {

int signal_pipe[2] = {-1, -1};

// Only async-signal-safe work here: wake the event loop through the socket.
void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

void catch_terminate_signals() {
  if (signal_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

void close_windows_on_terminate(QApplication& app) {
  if (signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    // Takes one byte per activation; any still queued activate the notifier again.
    char byte;
    [[maybe_unused]] const ssize_t n = ::read(signal_pipe[0], &byte, 1);
    QApplication::closeAllWindows();
  });
}
