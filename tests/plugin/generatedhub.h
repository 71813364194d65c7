// Hubs of the hub generator drawn inside the tests, with the spoke and valve
// templates the generator cuts on a calibration image of the same hub.
#pragma once

#include "mrcore.h"

#include "hubdraw.h"
#include "quibmath.h"

struct GeneratorTemplates {
  cv::Mat bar, valve;
};

// The templates as hubgen cuts them from `calib` (a rendering of the hub on
// its calibrated centre with the valve at `angle` degrees): columns of the
// run's polar strip, centred on the spoke `within` steps before the valve and
// on the valve.
inline GeneratorTemplates generatorTemplates(const hubdraw::HubSpec& hub, const hubdraw::HubGeom& geom,
                                             const cv::Mat& calib, double angle) {
  int rIn = 0, rOut = 0;
  hubdraw::ringRadii(hub, geom, &rIn, &rOut);
  cv::Mat strip;
  quib_base::polarUnwrap(calib, strip, geom.centre, rIn, rOut, 3600);
  const hubdraw::TemplateCut cut = hubdraw::templateCut(hub, geom, angle);
  GeneratorTemplates t;
  t.bar = hubdraw::stripColumns(strip, cut.barCol, cut.barWidth);
  t.valve = hubdraw::stripColumns(strip, cut.valveCol, cut.valveWidth);
  return t;
}
