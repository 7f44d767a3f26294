/*
 * Turns signals into ordinary calls: the handler writes a byte to a pipe, and a thread blocked on
 * the other end runs the callback, free to lock and allocate. The pipe is global because a handler
 * is passed no context.
 */
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/interrupt_watch.h"

namespace {

constexpr int watched[] = {SIGINT, SIGTERM, SIGHUP};
constexpr char signalled = 1, finished = 0;

int wake_pipe[2] = {-1, -1};

// Only async-signal-safe work here: hand the signal to the watching thread.
void on_signal(int) {
  [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &signalled, 1);
}

}  // namespace

struct InterruptWatch::Impl {
  struct sigaction before[std::size(watched)]{};
  std::thread watcher;
};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : impl_(std::make_unique<Impl>()) {
  // Without a pipe the signals keep their former effect, and the destructor finds no thread to
  // join.
  if (::pipe(wake_pipe) != 0) return;
  impl_->watcher = std::thread([on_interrupt = std::move(on_interrupt)] {
    char byte = finished;
    while (true) {
      const ssize_t n = ::read(wake_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || byte == finished) return;
      on_interrupt();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(watched); ++i) ::sigaction(watched[i], &sa, &impl_->before[i]);
}

InterruptWatch::~InterruptWatch() {
  if (!impl_->watcher.joinable()) return;
  // Handlers go back first, so later signals no longer reach the pipe closed below.
  for (std::size_t i = 0; i < std::size(watched); ++i) ::sigaction(watched[i], &impl_->before[i], nullptr);
  [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &finished, 1);
  impl_->watcher.join();
  ::close(wake_pipe[0]);
  ::close(wake_pipe[1]);
  wake_pipe[0] = wake_pipe[1] = -1;
}
