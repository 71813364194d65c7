#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "quibrand.h"

using namespace quib_base;

namespace {

std::vector<int> draws(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(randValue());
  return v;
}

#ifdef __GLIBC__
// What a freshly started program's unseeded std::rand() gives (seed 1).
std::vector<int> runtimeSequence(int n) {
  std::srand(1);
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(std::rand());
  return v;
}

TEST(QuibRand, DefaultSequenceIsTheRuntimesUnseededOne) {
  restartRandSequence();
  EXPECT_EQ(draws(5000), runtimeSequence(5000));
}
#endif

TEST(QuibRand, RestartBeginsTheSequenceAgain) {
  restartRandSequence();
  const std::vector<int> first = draws(400);
  for (int v : first) EXPECT_GE(v, 0);
  draws(123);
  restartRandSequence();
  EXPECT_EQ(draws(400), first);

  // An installed source is not restarted.
  static int next = 0;
  struct Counter {
    static int draw() { return next++; }
  };
  next = 0;
  const RandSource previous = setRandSource(&Counter::draw);
  EXPECT_EQ(randValue(), 0);
  restartRandSequence();
  EXPECT_EQ(randValue(), 1);
  setRandSource(previous);
  EXPECT_EQ(randValue(), first[0]);
}

// Each thread has its own sequence, from its start: threads drawing at the
// same time neither share nor move each other's values, nor the values of
// the thread that started them.
TEST(QuibRand, ThreadsDrawTheirOwnSequences) {
  restartRandSequence();
  const std::vector<int> reference = draws(3000);
  restartRandSequence();
  const std::vector<int> head = draws(1000);

  std::vector<std::vector<int>> got(2);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g] { g = draws(3000); });
  for (std::thread& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, reference);

  std::vector<int> whole = head;
  for (int v : draws(2000)) whole.push_back(v);
  EXPECT_EQ(whole, reference);
}

}  // namespace
