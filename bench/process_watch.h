#pragma once
// Watches this process from the inside while a run goes on: how many threads it has, and
// how many TCP connections it holds open at once to each remote host:port. A sampler thread
// reads /proc every millisecond or so, so a thread or a connection that lives for less
// than a sample's interval can be missed: the peaks are lower bounds, close ones when
// threads and connections live for as long as a job or a keep-alive does.
//
// Linux only, and needs no privileges: /proc/self is readable by the process itself.
#include <atomic>
#include <string>
#include <thread>

class ProcessWatch {
 public:
  ProcessWatch();  // starts sampling at once
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Ends the sampler and takes a last sample; the figures below are final afterwards.
  void stop();

  // The program's own threads at their peak, the sampler left out.
  int peak_threads() const { return peak_threads_; }
  // The most ESTABLISHED connections this process held at once to one remote address.
  int peak_conns_per_host() const { return peak_conns_; }
  // That address as "ip:port", empty when there was no connection.
  const std::string& busiest_host() const { return busiest_host_; }
  long samples() const { return samples_; }

 private:
  // `from_sampler`: called on the sampler thread, which is then left out of the count.
  void sample(bool from_sampler);

  std::atomic<bool> stop_{false};
  int peak_threads_ = 0;
  int peak_conns_ = 0;
  std::string busiest_host_;
  long samples_ = 0;
  std::thread thread_;
};
