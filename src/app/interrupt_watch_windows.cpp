// Windows calls a console's control handler on a thread of its own: it may call the
// command line's handler directly. The program is built without a console of its own, so
// this reaches it when it runs in one it was given.
#include <windows.h>

#include <mutex>

#include "app/interrupt_watch.h"

namespace {

std::mutex handler_mutex;
std::function<void()> handler;

BOOL WINAPI on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard g(handler_mutex);
  if (handler) handler();
  return TRUE;
}

}  // namespace

struct InterruptWatch::Impl {};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard g(handler_mutex);
    handler = std::move(on_interrupt);
  }
  ::SetConsoleCtrlHandler(on_control, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(on_control, FALSE);
  std::lock_guard g(handler_mutex);
  handler = nullptr;
}
