// Deterministic random sources for the toolkit's tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "quibrand.h"

// A small linear congruential generator with a counter of draws.
struct TestRand {
  static std::uint32_t& state() {
    static std::uint32_t s = 1;
    return s;
  }
  static std::atomic<long>& draws() {
    static std::atomic<long> d{0};
    return d;
  }
  static int next() {
    ++draws();
    state() = state() * 1664525u + 1013904223u;
    return static_cast<int>(state() >> 1);
  }
};

// Installs TestRand for the lifetime of the object, restarting its sequence.
class ScopedTestRand {
 public:
  explicit ScopedTestRand(std::uint32_t seed = 12345) {
    TestRand::state() = seed;
    TestRand::draws() = 0;
    previous_ = quib_base::setRandSource(&TestRand::next);
  }
  ~ScopedTestRand() { quib_base::setRandSource(previous_); }
  ScopedTestRand(const ScopedTestRand&) = delete;
  ScopedTestRand& operator=(const ScopedTestRand&) = delete;
  long draws() const { return TestRand::draws(); }

 private:
  quib_base::RandSource previous_;
};
