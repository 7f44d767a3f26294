#pragma once
// Counts what this process holds at once while a run goes on: its threads, and its TCP
// connections to each remote host:port.
//
// The counts are exact rather than sampled. bench_driver defines pthread_create, connect
// and close itself (process_watch.cpp), and since a program's own definitions come first
// in the dynamic linker's lookup, every thread that libstdc++ or libcurl starts and every
// socket that libcurl connects and closes passes through them on the way to libc's. A
// sampler reading /proc was tried first: with hundreds of runnable threads on two cores it
// got a sample every 30 ms or so and missed most of the peak.
//
// A thread counts from its pthread_create to the end of its start routine; a connection
// from its connect() (also while still in progress) to its close(). Linux with glibc.
#include <string>

class ProcessWatch {
 public:
  ProcessWatch();  // the peaks start from what is open now
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Freezes the figures below.
  void stop();

  // The most threads the process had at once, the main thread included.
  int peak_threads() const { return peak_threads_; }
  // The most connections it held open at once to one remote address.
  int peak_conns_per_host() const { return peak_conns_; }
  // That address as "ip:port", empty when there was no connection.
  const std::string& busiest_host() const { return busiest_host_; }

 private:
  int peak_threads_ = 0;
  int peak_conns_ = 0;
  std::string busiest_host_;
};
