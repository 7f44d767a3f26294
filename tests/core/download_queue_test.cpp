#include "net/download_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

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
 private:
  std::mutex m_;
  std::vector<std::string> started_;
  std::vector<DownloadQueue::Finished> running_;
};

// Starts run on the thread that frees a slot (here the test's own), so each step below
// is seen as soon as the call that makes it returns.
TEST(DownloadQueue, RunsEveryFileOnceUnderTheLimitInOrder) {
  DownloadQueue queue(2);
  Files files;
  bool ended = false;
  queue.run(7, files.starter("a"), [&] { ended = true; });
  EXPECT_EQ(files.running(), 4u) << "each slot's file and one ready behind it, never more";
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(files.started().size(), std::min<std::size_t>(i + 4, 7));
    EXPECT_FALSE(ended) << "the update waits for its last file";
    files.end_oldest();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(files.started(), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6"}));
}

// A small update never waits for a large one to finish: its first file comes before the
// large one's next, then the two take turns.
TEST(DownloadQueue, UpdatesTakeTurnsAndANewOneGoesFirst) {
  DownloadQueue queue(1);
  Files files;
  int ended = 0;
  queue.run(4, files.starter("big"), [&] { ++ended; });
  queue.run(2, files.starter("small"), [&] { ++ended; });
  EXPECT_EQ(files.started().size(), 3u) << "the small update waits for the one slot";
  for (int i = 0; i < 6; ++i) files.end_oldest();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(files.started(), (std::vector<std::string>{"big0", "big1", "big2", "small0", "big3", "small1"}));
}

// Files that end while they start (an address that cannot be fetched) start the next ones
// one after another, never ever deeper on one stack.
TEST(DownloadQueue, FilesThatEndAtOnceRunAfterAnother) {
  DownloadQueue queue(1);
  std::size_t started = 0;
  bool ended = false;
  queue.run(
      200000,
      [&](std::size_t, DownloadQueue::Finished finished) {
        ++started;
        finished();
      },
      [&] { ended = true; });
  EXPECT_EQ(started, 200000u);
  EXPECT_TRUE(ended);
}

TEST(DownloadQueue, ARaisedLimitStartsWaitingFilesAtOnce) {
  DownloadQueue queue(1);
  Files files;
  bool ended = false;
  queue.run(7, files.starter("a"), [&] { ended = true; });
  EXPECT_EQ(files.started().size(), 3u);
  queue.set_limit(3);
  EXPECT_EQ(files.started().size(), 6u);
  for (int i = 0; i < 7; ++i) files.end_oldest();
  EXPECT_TRUE(ended);
  EXPECT_EQ(queue.limit(), 3);
}

// Transfers take the limit's turns in the order they asked; an ended transfer hands its
// turn on at once, on its own thread; a lowered limit takes turns back as they end.
TEST(DownloadQueue, TransfersTakeTurnsUnderTheLimit) {
  DownloadQueue queue(2);
  std::vector<int> went;
  for (int i = 0; i < 4; ++i) queue.transfer_turn([&went, i] { went.push_back(i); });
  EXPECT_EQ(went, (std::vector<int>{0, 1})) << "two at once";
  queue.transfer_ended();
  EXPECT_EQ(went, (std::vector<int>{0, 1, 2}));
  queue.set_limit(1);
  queue.transfer_ended();
  EXPECT_EQ(went, (std::vector<int>{0, 1, 2})) << "one still runs: the one turn is taken";
  queue.transfer_ended();
  EXPECT_EQ(went, (std::vector<int>{0, 1, 2, 3}));
  queue.transfer_turn([&went] { went.push_back(4); });
  queue.set_limit(2);
  EXPECT_EQ(went, (std::vector<int>{0, 1, 2, 3, 4})) << "a raised limit gives a waiting turn at once";
}

TEST(DownloadQueue, AnEmptyUpdateEndsAtOnce) {
  DownloadQueue queue(1);
  bool ended = false;
  queue.run(0, [](std::size_t, DownloadQueue::Finished) { ADD_FAILURE() << "nothing to start"; }, [&] { ended = true; });
  EXPECT_TRUE(ended);
}

}  // namespace
