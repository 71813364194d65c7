// Checks of the points hubcut is given, made on the ring strip it cuts the
// templates from: where the valve's centre lies near the valve point, and
// whether the spoke point lies on a spoke.
//
// Both look at the strip's columns around the point: each column's departure
// from the ring around it (per row, the median grey of a wide window of
// columns) summed over the rows, a profile that is high over the valve and the
// spokes and low over bare metal or the gaps between spokes, whatever their
// polarity.
#pragma once

#include "mrcore.h"

#include <string>

namespace hubcutcheck {

// Strip columns are 0.1-degree steps; positions are fractional columns, taken
// modulo the strip's width.
struct ValveCentre {
  bool found = false;
  double column = 0.0;     // the valve's centre, in [0, strip columns)
  double offset = 0.0;     // centre minus the valve point's column, columns (wrapped into a half turn)
  double widthCols = 0.0;  // extent of the valve in the strip, columns
  std::string why;         // when not found: what the strip shows near the point
};

// The centre of the compact structure that stands out of the ring nearest
// the valve point's column valveCol, searched within the valve template's
// columns (2 x valveWidth pixels at valveDis and 20 columns either side) and
// valveWidth pixels beyond. Not found when the strip shows nothing there, or
// when the structure runs past the searched columns (it cannot be told apart
// from what lies next to it).
ValveCentre findValveCentre(const cv::Mat& strip, int valveCol, double valveDis, double valveWidth);

struct SpokeCheck {
  // The point lies on a stretch of the ring about as wide as the spoke.
  bool onSpoke = false;
  // The stretch of like columns the point lies on, as fractional columns
  // (begin may be negative or end beyond the strip: they are relative to the
  // point's column unwrapped); an open side (the stretch reaches past the
  // searched columns) is marked by its flag.
  double begin = 0.0, end = 0.0;
  bool openLeft = false, openRight = false;
  // The nearest stretch about as wide as the spoke, when one was seen within
  // the searched columns: its centre, unwrapped like begin and end.
  bool nearestFound = false;
  double nearest = 0.0;
};

// Whether the spoke point's column spokeCol lies on a spoke spokeWidth pixels
// wide at valveDis: the stretch of the strip that holds it, bounded where the
// columns change (the edges of a spoke or of a gap, not those of the valve at
// valveCol), must be 0.67 to 1.4 times the spoke's width. A gap that narrow
// cannot be told from a spoke.
SpokeCheck checkSpoke(const cv::Mat& strip, int spokeCol, int valveCol, double valveDis, double spokeWidth);

// What hubcut prints of the checks, one line each: where the valve's centre
// was seen and how far the valve point lies from it (with a warning when the
// published angles will be off by it), and why the spoke point lies on no
// spoke. The ring is the one about the whole-pixel centre c at valveDis.
std::string valveNote(const ValveCentre& v, cv::Point c, double valveDis, int valveCol);
std::string noSpokeMessage(const SpokeCheck& s, cv::Point2d spoke, cv::Point c, double valveDis, int spokeCol,
                           double spokeWidth);

}  // namespace hubcutcheck
