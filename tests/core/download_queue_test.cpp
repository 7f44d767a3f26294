#include "net/download_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Files that run until the test ends them: what started, in which order, and the way to
// end each one.
class Files {
 public:
  DownloadQueue::Starter starter(const std::string& update) {
    return [this, update](std::size_t index, DownloadQueue::Finished finished) {
      std::lock_guard g(m_);
      started_.push_back(update + std::to_string(index));
      running_.push_back(std::move(finished));
    };
  }
  std::vector<std::string> started() {
    std::lock_guard g(m_);
    return started_;
  }
  std::size_t running() {
    std::lock_guard g(m_);
    return running_.size();
  }
  // Ends the file that started first among those still running.
  void end_oldest() {
    DownloadQueue::Finished f;
    {
      std::lock_guard g(m_);
      f = std::move(running_.front());
      running_.erase(running_.begin());
    }
    f();
  }
  // Waits until `n` files have started.
  bool wait_started(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (started().size() >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  std::mutex m_;
  std::vector<std::string> started_;
  std::vector<DownloadQueue::Finished> running_;
};

TEST(DownloadQueue, RunsEveryFileOnceUnderTheLimitInOrder) {
  DownloadQueue queue(2);
  Files files;
  auto update = std::async(std::launch::async, [&] { queue.run(5, files.starter("a")); });
  ASSERT_TRUE(files.wait_started(2));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(files.running(), 2u) << "never more files at once than the limit";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(files.wait_started(std::min<std::size_t>(i + 2, 5)));
    EXPECT_NE(update.wait_for(0ms), std::future_status::ready) << "the update waits for its last file";
    files.end_oldest();
  }
  ASSERT_EQ(update.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(files.started(), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
}

// A small update never waits for a large one to finish: its first file comes before the
// large one's next, then the two take turns.
TEST(DownloadQueue, UpdatesTakeTurnsAndANewOneGoesFirst) {
  DownloadQueue queue(1);
  Files files;
  auto big = std::async(std::launch::async, [&] { queue.run(4, files.starter("big")); });
  ASSERT_TRUE(files.wait_started(1));
  auto small = std::async(std::launch::async, [&] { queue.run(2, files.starter("small")); });
  std::this_thread::sleep_for(20ms);  // the small update waits for the one slot
  for (std::size_t n = 2; n <= 6; ++n) {
    files.end_oldest();
    ASSERT_TRUE(files.wait_started(n));
  }
  files.end_oldest();
  ASSERT_EQ(small.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(files.started(), (std::vector<std::string>{"big0", "small0", "big1", "small1", "big2", "big3"}));
}

// Files that end while they start (an address that cannot be fetched) start the next ones
// one after another, never ever deeper on one stack.
TEST(DownloadQueue, FilesThatEndAtOnceRunAfterAnother) {
  DownloadQueue queue(1);
  std::size_t started = 0;
  queue.run(200000, [&](std::size_t, DownloadQueue::Finished finished) {
    ++started;
    finished();
  });
  EXPECT_EQ(started, 200000u);
}

TEST(DownloadQueue, ARaisedLimitStartsWaitingFilesAtOnce) {
  DownloadQueue queue(1);
  Files files;
  auto update = std::async(std::launch::async, [&] { queue.run(3, files.starter("a")); });
  ASSERT_TRUE(files.wait_started(1));
  queue.set_limit(3);
  ASSERT_TRUE(files.wait_started(3));
  for (int i = 0; i < 3; ++i) files.end_oldest();
  ASSERT_EQ(update.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(queue.limit(), 3);
}

}  // namespace
