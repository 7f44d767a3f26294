#pragma once
// Ends `updater-repo serve` when the user asks: Ctrl+C or a termination request.
// stop_request_posix.cpp waits for SIGINT and SIGTERM, stop_request_windows.cpp for the
// console's Ctrl+C, Ctrl+Break and close.
#include <functional>
#include <memory>

class StopRequest {
 public:
  // From here on such a request calls `stop` (once, on a thread of its own) instead of
  // ending the process.
  explicit StopRequest(std::function<void()> stop);
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  // Whether a request came.
  bool came() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
