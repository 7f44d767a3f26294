#include "net/download_queue.h"

#include <algorithm>

struct DownloadQueue::Update {
  Starter start;
  std::function<void()> all_ended;
  std::size_t count;
  std::size_t next = 0;        // the next file to start
  std::size_t unfinished = 0;  // files not ended yet, started or not
};

void DownloadQueue::run(std::size_t count, Starter start, std::function<void()> all_ended) {
  if (count == 0) return all_ended();
  auto u = std::make_shared<Update>(Update{std::move(start), std::move(all_ended), count, 0, count});
  {
    std::lock_guard g(m_);
    waiting_.push_front(u);
  }
  start_waiting();
}

void DownloadQueue::finished(const std::shared_ptr<Update>& u) {
  bool last;
  {
    std::lock_guard g(m_);
    --running_;
    last = --u->unfinished == 0;
  }
  // The update hears of its end after the slot is free, so that it may start another.
  if (last) u->all_ended();
  start_waiting();
}

void DownloadQueue::start_waiting() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock g(m_);
  // Called again from a start on this thread: the loop below goes on once it returns.
  if (std::find(starting_.begin(), starting_.end(), self) != starting_.end()) return;
  starting_.push_back(self);
  while (running_ < under_way_limit() && !waiting_.empty()) {
    std::shared_ptr<Update> u = waiting_.front();
    waiting_.pop_front();
    const std::size_t index = u->next++;
    if (u->next < u->count) waiting_.push_back(u);
    ++running_;
    g.unlock();
    u->start(index, [this, u] { finished(u); });
    g.lock();
  }
  std::erase(starting_, self);
}

void DownloadQueue::transfer_turn(std::function<void()> go) {
  {
    std::lock_guard g(m_);
    turns_.push_back(std::move(go));
  }
  grant_turns();
}

void DownloadQueue::transfer_ended() {
  {
    std::lock_guard g(m_);
    --transfers_;
  }
  grant_turns();
}

void DownloadQueue::grant_turns() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard g(m_);
      if (turns_.empty() || transfers_ >= limit_) return;
      ++transfers_;
      next = std::move(turns_.front());
      turns_.pop_front();
    }
    next();
  }
}

void DownloadQueue::set_limit(int limit) {
  {
    std::lock_guard g(m_);
    limit_ = limit;
  }
  grant_turns();
  start_waiting();
}

int DownloadQueue::under_way_limit() const {
  // A single slot has two files ready: one may end before the next is ready.
  return limit_ + std::max(limit_, 2);
}

int DownloadQueue::limit() const {
  std::lock_guard g(m_);
  return limit_;
}
