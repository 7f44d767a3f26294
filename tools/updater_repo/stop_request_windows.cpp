#include "stop_request.h"

#include <windows.h>

#include <atomic>

namespace {

// The console calls its handlers on a thread of its own; one server runs at a time.
std::function<void()>* on_stop = nullptr;
std::atomic<bool> stop_came = false;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (!stop_came.exchange(true) && on_stop) (*on_stop)();
  return TRUE;
}

}  // namespace

struct StopRequest::Impl {
  std::function<void()> stop;
};

StopRequest::StopRequest(std::function<void()> stop) : impl_(std::make_unique<Impl>()) {
  impl_->stop = std::move(stop);
  on_stop = &impl_->stop;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequest::~StopRequest() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  on_stop = nullptr;
}

bool StopRequest::came() const { return stop_came; }
