// The valve-stem detection plug-in's algorithm object and its two exported
// entry functions.
#pragma once

#include "mrcore.h"

#include "mrbase/zqalgo.h"
#include "mrbase/zqbdefine.h"
#include "mrbase/zqdetector.h"

#if defined(_WIN32)
#  if defined(ZQ_ALGO_BUILD)
#    define ZQ_ALGO_EXPORT __declspec(dllexport)
#  else
#    define ZQ_ALGO_EXPORT __declspec(dllimport)
#  endif
#else
#  define ZQ_ALGO_EXPORT __attribute__((visibility("default")))
#endif

class algEg : public IAlgo {
 public:
  // Registers the 360- and 3600-step trig tables the runs rely on.
  algEg();
  ~algEg() override;

  // Runs one inspection task; true when it completed and published results:
  // "image", "score", "angle", "error", "centerPoint", "resultTip",
  // "imageName", and in batch-test mode "batchTest" ({"result": 0 or 1,
  // "annotation": path}).
  bool Exec(IDetectorTask* task, IDetectorAlgorithm* alg) override;
  // Declares the 23 inputs and 5 outputs to the host; always true.
  bool declareParams(void* reserved, IDetectorAlgorithm* alg) override;

 private:
  cv::Mat unusedMat_;  // kept empty; no operation uses it
};

extern "C" {
// Creates one algEg and stores it in *out (null when allocation fails); a
// null out is ignored.
ZQ_ALGO_EXPORT void ZqAlgoNewInstance(IAlgo** out);
// Returns true and destroys nothing: the host deletes the instance through
// IAlgo's virtual destructor.
ZQ_ALGO_EXPORT bool ZqAlgoDeleteInstance();
}
