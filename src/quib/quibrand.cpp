// Replaceable pseudo-random source of the toolkit.
#include "mrcore.h"

#include <atomic>
#include <cstdint>

#include "quibrand.h"

namespace quib_base {
namespace {

// The C library's default generator (the additive feedback generator behind
// glibc's rand() and random(): 31 words, taps 3 apart, seeded with 1 by a
// multiplicative congruential sequence, its first 310 values discarded),
// kept per thread so that its values do not depend on other threads' draws.
class RandSequence {
 public:
  int next() {
    words_[front_] += words_[rear_];
    const int value = static_cast<int>(words_[front_] >> 1);
    front_ = front_ + 1 == kDegree ? 0 : front_ + 1;
    rear_ = rear_ + 1 == kDegree ? 0 : rear_ + 1;
    return value;
  }

  // The sequence at its first value, worked out once.
  static const RandSequence& start() {
    static const RandSequence s = seeded(1);
    return s;
  }

 private:
  static constexpr int kDegree = 31;
  static constexpr int kSeparation = 3;

  static RandSequence seeded(std::int32_t seed) {
    RandSequence s;
    std::int64_t word = seed;
    s.words_[0] = static_cast<std::uint32_t>(word);
    for (int i = 1; i < kDegree; ++i) {
      word = word * 16807 % 2147483647;
      s.words_[i] = static_cast<std::uint32_t>(word);
    }
    s.front_ = kSeparation;
    s.rear_ = 0;
    for (int i = 0; i < 10 * kDegree; ++i) s.next();
    return s;
  }

  std::uint32_t words_[kDegree] = {};
  int front_ = 0;
  int rear_ = 0;
};

RandSequence& threadSequence() {
  thread_local RandSequence s = RandSequence::start();
  return s;
}

int defaultRand() { return threadSequence().next(); }

std::atomic<RandSource> g_source{&defaultRand};

}  // namespace

RandSource setRandSource(RandSource fn) {
  return g_source.exchange(fn ? fn : &defaultRand, std::memory_order_acq_rel);
}

int randValue() { return g_source.load(std::memory_order_acquire)(); }

void restartRandSequence() { threadSequence() = RandSequence::start(); }

}  // namespace quib_base
