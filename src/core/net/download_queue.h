#pragma once
// The download limit: how many files download at once over every running update, and
// whose file starts next when a download ends.
//
// A file is under way from the moment it starts until it ends: made ready (its folder and
// temporary), downloaded, checked and put in place. Only its transfer counts against the
// limit. Each slot has a file under way ready behind the one it downloads (a single slot
// two, as a small file may end before the next is ready): when a transfer ends, the next
// file's transfer begins at once on the transfer thread, while the file that ended is
// checked and put in place elsewhere.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class DownloadQueue {
 public:
  explicit DownloadQueue(int limit) : limit_(limit) {}
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Tells the file's starter that the file has ended, retries included. Call it exactly
  // once, from any thread, without holding a lock that the starter takes.
  using Finished = std::function<void()>;
  // Begins file `index` of an update; must return without waiting for the download.
  using Starter = std::function<void(std::size_t index, Finished finished)>;

  // Runs `count` files of one update, under_way_limit() under way at once; returns at
  // once, and `all_ended` hears, on the thread of the last file's end, when every one has
  // ended. Files start in index order. Updates take turns: a new update's first file comes
  // before the next file of the updates already running, so a small add-on never waits
  // for a large one to finish. A file that ends starts the next one on the ending file's
  // own thread, so the starter should hand its work on rather than do it there.
  void run(std::size_t count, Starter start, std::function<void()> all_ended);

  // A transfer's turn under the limit: `go` runs at once on this thread when fewer
  // transfers run than the limit, else on the thread of a transfer that ends, in the order
  // the turns were asked for. It must only hand the transfer on, never wait.
  void transfer_turn(std::function<void()> go);
  // A transfer that had its turn has ended: the turn passes to the next one waiting.
  void transfer_ended();

  void set_limit(int limit);
  int limit() const;

 private:
  struct Update;
  void finished(const std::shared_ptr<Update>& u);
  // Starts files while slots are free, on the calling thread. A file that ends while it
  // starts (a key that cannot be fetched) leaves the next start to the loop that started
  // it, so such files never start each other ever deeper on one stack.
  void start_waiting();
  // Files under way at once: the limit's own and those ready behind them. Under m_.
  int under_way_limit() const;
  // Gives waiting transfers the turns the limit allows, on the calling thread.
  void grant_turns();

  mutable std::mutex m_;
  int limit_;
  int running_ = 0;  // files under way
  int transfers_ = 0;  // transfers that have their turn
  std::deque<std::function<void()>> turns_;  // transfers waiting for theirs, oldest first
  std::deque<std::shared_ptr<Update>> waiting_;  // updates with files not started yet, in turn order
  std::vector<std::thread::id> starting_;  // threads inside start_waiting
};
