/*
 * Checks a reader/writer mutex through its two scope guards, which take it when constructed and
 * release it when destroyed. Readers may overlap, a writer must be alone, and isLocked tells of a
 * writer's hold but not of a reader's. Promises and atomics put the threads into a known order, so
 * that the results don't hang on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rwmutex.h"

namespace {

constexpr auto kGenerous = std::chrono::seconds(20);  // only a hang detector

TEST(RwMutex, ExclusiveHoldIsReportedOnlyInsideAWriteLock) {
  RwMutex m;
  EXPECT_FALSE(m.isLocked());
  {
    WriteLock writeLock(m);
    EXPECT_TRUE(m.isLocked());
  }
  EXPECT_FALSE(m.isLocked());
  {
    SharedLock sharedLock(m);
    EXPECT_FALSE(m.isLocked());
  }
  EXPECT_FALSE(m.isLocked());
}

TEST(RwMutex, ExceptionLeavingAWriteLockScopeReleasesIt) {
  RwMutex m;
  EXPECT_THROW(
      {
        WriteLock writeLock(m);
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  EXPECT_FALSE(m.isLocked());
  // Another thread can take it exclusively now.
  auto taken = std::async(std::launch::async, [&m] {
    WriteLock writeLock(m);
    return m.isLocked();
  });
  ASSERT_EQ(taken.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(taken.get());
}

TEST(RwMutex, ReadersShareAndAWriterWaitsForAllOfThem) {
  RwMutex m;
  std::promise<void> secondReaderIn, releaseSecondReader;
  std::shared_future<void> release = releaseSecondReader.get_future().share();
  std::atomic<int> readersInside{0};
  std::atomic<bool> writerSawReaders{false};
  std::atomic<bool> writerIn{false};

  // Held through a pointer so that reset can release it in the middle of the test, before the
  // writer is joined.
  auto first = std::make_unique<SharedLock>(m);
  ++readersInside;
  // A second reader on another thread is granted while the first holds.
  std::thread reader([&] {
    SharedLock sharedLock(m);
    ++readersInside;
    secondReaderIn.set_value();
    release.wait();
    --readersInside;
  });
  ASSERT_EQ(secondReaderIn.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(m.isLocked());

  std::promise<void> writerStarted;
  std::thread writer([&] {
    writerStarted.set_value();
    WriteLock writeLock(m);
    if (readersInside != 0) writerSawReaders = true;
    writerIn = true;
  });
  writerStarted.get_future().wait();
  // Give the writer a chance to block on the held mutex; the checks below do
  // not depend on this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writerIn);

  releaseSecondReader.set_value();
  reader.join();
  EXPECT_FALSE(writerIn);  // the first reader still holds
  // The count must drop before the lock is released; the other way round the writer could get in
  // and still see 1.
  --readersInside;
  first.reset();
  writer.join();
  EXPECT_TRUE(writerIn);
  EXPECT_FALSE(writerSawReaders);
  EXPECT_FALSE(m.isLocked());
}

TEST(RwMutex, WritersExcludeEveryoneElse) {
  RwMutex m;
  long counter = 0;  // guarded by m
  std::atomic<int> writersInside{0};
  std::atomic<bool> overlap{false};
  constexpr int kThreads = 4, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding t staggers the threads, so that reads and writes meet: thread 0 reads in rounds
        // 0, 3 and 6, thread 1 in rounds 2, 5 and 8.
        if ((i + t) % 3 == 0) {
          SharedLock sharedLock(m);
          if (writersInside != 0 || m.isLocked()) overlap = true;
        } else {
          WriteLock writeLock(m);
          if (++writersInside != 1) overlap = true;
          ++counter;
          --writersInside;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Counts the write rounds again without threads: 3333 + 3334 + 3333 + 3333 = 13333. An increment
  // lost between two overlapping writers would leave counter below that.
  long expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) expected += (i + t) % 3 != 0;
  EXPECT_EQ(counter, expected);
  EXPECT_FALSE(overlap);
}

}  // namespace
