// Hubs of the hub generator drawn inside the tests, with the spoke and valve
// templates the generator cuts on a calibration image of the same hub.
#pragma once

#include "mrcore.h"

#include <algorithm>
#include <cmath>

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
  const double pi = 3.14159265358979323846;
  const int ring = static_cast<int>(2.0f * static_cast<float>(hub.valveWidth) + 20.0f);
  const int rOut = static_cast<int>(static_cast<float>(geom.valveDis) + ring / 2);
  const int rIn = static_cast<int>(static_cast<float>(geom.valveDis) - ring / 2);
  cv::Mat strip;
  quib_base::polarUnwrap(calib, strip, geom.centre, rIn, rOut, 3600);
  const double spokeW = hub.type == "car" ? 0.4 * geom.pitch * geom.valveDis * pi / 180.0
                                          : std::max(6.0, 0.05 * geom.radius);
  const int spokeSteps = static_cast<int>(spokeW / geom.valveDis * 1800.0 / pi);
  const int barW = std::min(static_cast<int>(0.9 * geom.pitch * 10.0), spokeSteps + 60);
  const double valveR = std::max(4.0, 0.8 * hub.valveWidth);
  const int valveW = std::min(static_cast<int>(2.0 * valveR / geom.valveDis * 1800.0 / pi) + 40,
                              static_cast<int>(0.6 * geom.pitch * 10.0));
  const int valveCol = static_cast<int>(std::lround(angle * 10.0)) % 3600;
  GeneratorTemplates t;
  t.bar = hubdraw::stripColumns(strip, (valveCol - geom.within + 3600) % 3600, barW);
  t.valve = hubdraw::stripColumns(strip, valveCol, valveW);
  return t;
}
