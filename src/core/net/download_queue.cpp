#include "net/download_queue.h"

#include <algorithm>

struct DownloadQueue::Update {
  const Starter* start;
  std::size_t count;
  std::size_t next = 0;        // the next file to start
  std::size_t unfinished = 0;  // files not ended yet, started or not
};

void DownloadQueue::run(std::size_t count, const Starter& start) {
  if (count == 0) return;
  Update u{&start, count, 0, count};
  {
    std::lock_guard g(m_);
    waiting_.push_front(&u);
  }
  start_waiting();
  std::unique_lock g(m_);
  ended_.wait(g, [&u] { return u.unfinished == 0; });
}

void DownloadQueue::finished(Update& u) {
  {
    std::lock_guard g(m_);
    --running_;
    // The update may return and go away as soon as the lock is free: `u` is not touched
    // after this block.
    if (--u.unfinished == 0) ended_.notify_all();
  }
  start_waiting();
}

void DownloadQueue::start_waiting() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock g(m_);
  // Called again from a start on this thread: the loop below goes on once it returns.
  if (std::find(starting_.begin(), starting_.end(), self) != starting_.end()) return;
  starting_.push_back(self);
  while (running_ < limit_ && !waiting_.empty()) {
    Update* u = waiting_.front();
    waiting_.pop_front();
    const std::size_t index = u->next++;
    if (u->next < u->count) waiting_.push_back(u);
    ++running_;
    // The update cannot end while this file has not: `u` stays valid during the call.
    g.unlock();
    (*u->start)(index, [this, u] { finished(*u); });
    g.lock();
  }
  std::erase(starting_, self);
}

void DownloadQueue::set_limit(int limit) {
  {
    std::lock_guard g(m_);
    limit_ = limit;
  }
  start_waiting();
}

int DownloadQueue::limit() const {
  std::lock_guard g(m_);
  return limit_;
}
