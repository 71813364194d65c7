// The toolkit's replaceable source of pseudo-random integers.
//
// RANSAC point sampling and the plug-in's result jitter draw from here. The
// default is the runtime's std::rand(), which the library never seeds; tests
// install their own deterministic source.
#pragma once

#include "mrcore.h"

namespace quib_base {

using RandSource = int (*)();

// Installs `fn` (nullptr restores std::rand) and returns the previous source
// (never nullptr). Safe to call from any thread.
RandSource setRandSource(RandSource fn);

// One draw of the current source; non-negative for the default source.
int randValue();

}  // namespace quib_base
