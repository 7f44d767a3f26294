// Times how long a window program takes from its start until its first window is mapped
// on the X display of $DISPLAY, then ends it. Without a window manager a top-level window
// is a child of the root, so its MapNotify arrives on the root.
//   bench_window_start PROGRAM [ARGS...]    prints "mapped_ms: <milliseconds>"
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, True);

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (child < 0) return 1;

  // A minute is far more than any start takes: past it, the program failed to show.
  const auto limit = start + std::chrono::minutes(1);
  bool mapped = false;
  const int fd = ConnectionNumber(display);
  while (!mapped && std::chrono::steady_clock::now() < limit) {
    while (!mapped && XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      mapped = e.type == MapNotify && e.xmap.event == root;
    }
    if (mapped) break;
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd, &in);
    timeval tick{0, 100000};
    select(fd + 1, &in, nullptr, nullptr, &tick);
    if (waitpid(child, nullptr, WNOHANG) == child) break;  // ended without a window
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  XCloseDisplay(display);
  if (!mapped) {
    std::fprintf(stderr, "%s showed no window\n", argv[1]);
    return 1;
  }
  std::printf("mapped_ms: %.3f\n", took.count());
  return 0;
}
