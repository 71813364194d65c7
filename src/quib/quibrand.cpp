// Replaceable pseudo-random source of the toolkit.
#include "mrcore.h"

#include <atomic>
#include <cstdlib>

#include "quibrand.h"

namespace quib_base {
namespace {

int defaultRand() { return std::rand(); }

std::atomic<RandSource> g_source{&defaultRand};

}  // namespace

RandSource setRandSource(RandSource fn) {
  return g_source.exchange(fn ? fn : &defaultRand, std::memory_order_acq_rel);
}

int randValue() { return g_source.load(std::memory_order_acquire)(); }

}  // namespace quib_base
