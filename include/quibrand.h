// The toolkit's replaceable source of pseudo-random integers.
//
// RANSAC point sampling and the plug-in's result jitter draw from here. The
// default source gives every thread its own copy of the sequence of a
// freshly started program's unseeded std::rand() (the C library's generator
// at seed 1), so that what one thread draws never moves another's, and
// restartRandSequence() starts the calling thread's copy again from its
// first value: a plug-in run does so at its start, and gives the same result
// whatever ran before it, in the same process or on other threads. Tests
// install their own deterministic source.
#pragma once

#include "mrcore.h"

namespace quib_base {

using RandSource = int (*)();

// Installs `fn` for every thread (nullptr restores the default source) and
// returns the previous source (never nullptr). Safe to call from any thread.
RandSource setRandSource(RandSource fn);

// One draw of the current source; 0 to 2^31 - 1 for the default source.
int randValue();

// Starts the calling thread's default sequence again from its first value.
// An installed source is left alone.
void restartRandSequence();

}  // namespace quib_base
