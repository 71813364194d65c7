// hubcut's choice of the centre template: a square of the calibration image
// about the hub centre that the run's centre search finds again on that image
// turned about the centre by any angle, as every inspected hub is turned.
//
// The search is the run's: the template matched (normalised correlation
// coefficient) in a window of its size plus 80 pixels on every side about the
// centre, the best match's middle taken as the centre. A template that holds
// parts turning with the hub (spoke roots, a bolt circle) matches them on a
// turned hub and can put the centre on them, far from the bore.
#pragma once

#include "mrcore.h"

#include <string>
#include <vector>

namespace hubcutcentre {

// The run's centre search on the image turned about c by deg degrees
// (counter-clockwise as seen) with a template of the given side cut about c
// from the image unturned: where it puts the centre and the match's score.
struct Found {
  cv::Point centre;
  double score = 0.0;
};
Found searchTurned(const cv::Mat& grey, cv::Point c, int side, double deg);

// The turns a template is checked on: from 0 through the period of what the
// search window holds, in steps of at most kStepDeg degrees. The period is
// 360 / n for the largest n up to kMaxRepeats at which the window turned by
// it scores kRepeatScore or more against itself unturned (the spokes' pitch
// where spokes and bolts repeat alike), else a whole turn.
constexpr double kStepDeg = 1.5;
constexpr int kMaxRepeats = 36;
constexpr double kRepeatScore = 0.9;
double contentPeriod(const cv::Mat& grey, cv::Point c, int side);
// A centre found farther than this from c, in pixels, is missed.
constexpr double kTolerance = 2.0;

struct SideCheck {
  int side = 0;
  double span = 360.0;          // the turns checked lie in [0, span)
  int turns = 0;                // turns tried
  std::vector<double> missed;   // the turns (degrees) where the centre was missed, ascending
  double farthest = 0.0;        // the farthest centre found, pixels from c
  double lowestScore = 1.0;     // the lowest score of the turns where it was found
  bool holds() const { return turns > 0 && missed.empty(); }
};

// Checks a side on every turn (stopAtMiss: until the first miss, trying the
// turns coarse to fine so that a miss shows early).
SideCheck checkSide(const cv::Mat& grey, cv::Point c, int side, bool stopAtMiss);

// The largest side from maxSide down (in steps of about 15 %, to minSide)
// that holds on every turn; when none does, `holds` is false and `chosen` is
// maxSide checked on every turn. tried lists the sides checked, largest
// first, each until its first miss.
struct Choice {
  SideCheck chosen;
  bool holds = false;
  std::vector<SideCheck> tried;
};
Choice chooseSide(const cv::Mat& grey, cv::Point c, int maxSide, int minSide);

// The turns missed, as ranges within [0, span) or, for a whole turn,
// (-180, 180]: "24 to 36, 172.5".
std::string missedRanges(const SideCheck& s);

// What hubcut prints of the check, one line: the side cut and on how many
// turns it finds the centre, with a warning when it misses some (given: the
// side came from --center-size); and, when no side holds, that warning with
// what to do.
std::string sideNote(const SideCheck& s, bool given);
std::string noSideNote(const Choice& ch);

}  // namespace hubcutcentre
