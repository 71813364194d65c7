// The plug-in's exported entry functions and the algorithm object's life.
#include "mrcore.h"

#include <new>

#include "algeg.h"
#include "quibtrig.h"

algEg::algEg() {
  // The run and the detector look these tables up without registering them.
  quib_base::initTrigTable(360);
  quib_base::initTrigTable(3600);
}

algEg::~algEg() = default;

extern "C" {

ZQ_ALGO_EXPORT void ZqAlgoNewInstance(IAlgo** out) {
  if (out == nullptr) return;
  *out = nullptr;
  try {
    *out = new (std::nothrow) algEg();
  } catch (...) {
    // No exception may reach the host; the caller sees no object.
    *out = nullptr;
  }
}

ZQ_ALGO_EXPORT bool ZqAlgoDeleteInstance() { return true; }

}  // extern "C"
