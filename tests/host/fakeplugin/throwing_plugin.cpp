// A faulty algorithm plug-in for the host tests: its run raises an exception
// instead of returning, as a broken plug-in could.
#include "mrcore.h"

#include <stdexcept>

#include "mrbase/zqalgo.h"

namespace {

class ThrowingAlgo : public IAlgo {
 public:
  bool Exec(IDetectorTask*, IDetectorAlgorithm*) override {
    throw std::runtime_error("matrix too small");
  }
  bool declareParams(void*, IDetectorAlgorithm*) override { return true; }
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void ZqAlgoNewInstance(IAlgo** out) {
  if (out != nullptr) *out = new ThrowingAlgo();
}
__attribute__((visibility("default"))) bool ZqAlgoDeleteInstance() { return true; }
}
