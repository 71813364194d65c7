// The algorithm interface a plug-in hands to the host, and the signatures of
// the plug-in's two exported entry functions.
#pragma once

#include "mrcore.h"

#include "mrbase/zqdetector.h"

// Host-facing algorithm object; the host destroys it through the virtual
// destructor. The order of the virtual operations is part of the binary
// interface.
class IAlgo {
 public:
  virtual ~IAlgo() {}
  virtual bool reservedSlot1(void*) { return true; }
  virtual bool Exec(IDetectorTask* task, IDetectorAlgorithm* alg) = 0;
  virtual bool declareParams(void* reserved, IDetectorAlgorithm* alg) = 0;
  virtual void reservedSlot4(void*, void*, void*) {}
  virtual void reservedSlot5(void*, void*, void*) {}
  virtual bool reservedSlot6(void*, void*, void*) { return true; }
};

// Exported entry functions, as the host resolves them by name.
using ZqAlgoNewInstanceFn = void (*)(IAlgo** out);
using ZqAlgoDeleteInstanceFn = bool (*)();
