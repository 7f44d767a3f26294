#include "stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <thread>

struct StopRequest::Impl {
  sigset_t signals;
  std::atomic<bool> came = false, done = false;
  std::thread waiter;
};

StopRequest::StopRequest(std::function<void()> stop) : impl_(std::make_unique<Impl>()) {
  // Signals are taken by one waiting thread; every thread started after this one, the
  // server's pool included, inherits the block.
  sigemptyset(&impl_->signals);
  sigaddset(&impl_->signals, SIGINT);
  sigaddset(&impl_->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
  // A client that hangs up mid-file must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->waiter = std::thread([impl = impl_.get(), stop = std::move(stop)] {
    int sig = 0;
    sigwait(&impl->signals, &sig);
    if (impl->done) return;
    impl->came = true;
    stop();
  });
}

StopRequest::~StopRequest() {
  impl_->done = true;
  // Wakes the waiter when no request came.
  if (!impl_->came) pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
}

bool StopRequest::came() const { return impl_->came; }
