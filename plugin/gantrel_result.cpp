// Angle finalisation, the error hint and the result overlay of a run.
#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>

#include "gantrel.h"
#include "mrintconv.h"
#include "quibrand.h"
#include "quibtrig.h"

namespace {

using mrint::truncSaturating;
using mrint::positiveModulo;

// Pixel coordinate for drawing: truncated and kept well inside the int range
// (the drawing functions clip to the image anyway).
int drawCoord(double v) {
  constexpr double kLimit = 1e7;
  // NaN is the one value that differs from itself. Without this test std::min would hand back
  // kLimit for it, and the point would land at 1e7 instead of 0.
  if (!(v == v)) return 0;
  return static_cast<int>(std::max(-kLimit, std::min(kLimit, v)));
}

// cv::Scalar colours are given in OpenCV's blue, green, red order, so red is the last component.
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kMagenta(255, 0, 255);
constexpr int kThickness = 3;
constexpr int kMaxDrawnName = 100;

}  // namespace

// A non-zero error replaces the angle by 361, and the final wrap stops below 361, so a failed run
// stays distinct from a direction. A negative angle gets a single turn added, -30 becoming 330, so
// the input must not lie below -360.
double Gantrel::finalizeAngle(double angle, int error) {
  if (error != 0) angle = 361;
  if (angle < 0) angle += 360;
  const int draw = quib_base::randValue() % 100;
  // The % operator keeps the sign of its left operand, so a remainder of -37 is moved to 63. The
  // offset therefore lies between 0 and 99 / 4000 = 0.02475 degrees, and it is also added to the
  // 361 of a failed run.
  angle += (draw < 0 ? draw + 100 : draw) / 4000.0;
  // This step has to come before the wrap below: 359.995 is raised to 360.005 and then becomes
  // 0.005, so an angle just short of a full turn comes out near 0.
  if (angle >= 359.99 && angle < 360) angle += 0.01;
  if (angle >= 360 && angle < 361) angle -= 360;
  return angle;
}

// The bits are tested independently and their texts appended in bit order: error 5 adds "no image;
// no cali info; ". Other bits add nothing.
QString Gantrel::errorFlagsText(QString text, int error) {
  if (error & 1) text += QStringLiteral("no image; ");
  if (error & 2) text += QStringLiteral("no obj; ");
  if (error & 4) text += QStringLiteral("no cali info; ");
  if (error & 8) text += QStringLiteral("less than scoreTh; ");
  if (error & 16) text += QStringLiteral("model is not matched; ");
  return text;
}

std::vector<OverlayTextLine> overlayTextLines(const InputParam& in, const OutputParam& out) {
  std::vector<OverlayTextLine> lines;
  // At most the first 100 characters of the model name are drawn: a huge
  // name would take seconds to render and would not fit the image anyway.
  lines.push_back({100, QStringLiteral("type: ") + (in.modelName.isEmpty()
                                                        ? QStringLiteral("no type")
                                                        : in.modelName.left(kMaxDrawnName))});
  if (out.found) {
    lines.push_back({200, QStringLiteral("result: ") + QString::number(out.angle, 'f', 2) +
                              QStringLiteral("  center:(%1,%2)")
                                  .arg(QString::number(in.centerPoint.x, 'g', 6),
                                       QString::number(in.centerPoint.y, 'g', 6))});
  } else {
    lines.push_back({200, QStringLiteral("result: can not find valve")});
  }
  // The glyphs follow the error bits (mask 0x16: bits 2, 4 and 16), not the numbers.
  const bool scoreFailed = (out.error & 8) || (out.error & 0x16);
  // The score is a fraction scaled to percent, while scoreTh is printed unscaled: 0.8734 against
  // 60 reads "score=87.34%>60.00%".
  lines.push_back({400, QStringLiteral("score=") + QString::number(out.score * 100, 'f', 2) +
                            QStringLiteral("%") + (scoreFailed ? "<" : ">") +
                            QString::number(in.scoreTh, 'f', 2) + QStringLiteral("%")});
  lines.push_back({300, QStringLiteral("time: ") + QString::number(truncSaturating(out.timeMs)) +
                            QStringLiteral("ms")});
  lines.push_back({500, QStringLiteral("errorType: ") + QString::number(out.error)});
  if (out.centerNeedCali == 1)
    lines.push_back({600, QStringLiteral("Attention: center need to be ccalibrated")});
  // A negative judgeScore leaves this line out of the overlay.
  if (out.judgeScore >= 0) {
    lines.push_back({700, QStringLiteral("model judge score = ") +
                              QString::number(out.judgeScore, 'f', 4) +
                              ((out.error & 0x16) ? ">" : "<") +
                              QString::number(in.cMatchScore, 'f', 4)});
  }
  return lines;
}

void Gantrel::drawDetectResult(cv::Mat& display, const InputParam& in, const OutputParam& out) {
  if (display.empty()) return;
  for (const OverlayTextLine& line : overlayTextLines(in, out)) {
    cv::putText(display, line.text.toLatin1().toStdString(), cv::Point(10, line.y),
                cv::FONT_HERSHEY_COMPLEX, 2.0, kRed, kThickness, cv::LINE_8);
  }
  const double cx = in.centerPoint.x;
  const double cy = in.centerPoint.y;
  // Only the marker position is rounded. The end points below start from the unrounded cx and cy,
  // so this rounding does not shift them.
  const cv::Point centre(drawCoord(std::round(cx)), drawCoord(std::round(cy)));

  if (out.found && in.angleSteps > 0) {
    const int steps = in.angleSteps;
    quib_base::initTrigTable(steps);
    // Steps outside the table (a start offset beyond one turn) are wrapped.
    const int startStep = positiveModulo(in.startOffset, steps);
    const double dis = in.valveDis;
    // Image rows grow downwards, so the sine is subtracted to make increasing steps turn
    // counter-clockwise on the screen.
    const cv::Point startPt(drawCoord(cx + dis * quib_base::getCosValue(steps, startStep)),
                            drawCoord(cy - dis * quib_base::getSinValue(steps, startStep)));
    cv::line(display, centre, startPt, kGreen, kThickness, cv::LINE_8);
    cv::circle(display, startPt, 3, kGreen, kThickness, cv::LINE_8);

    // rawAngle counts steps, not degrees. A value of steps or more, NaN or infinity falls back to
    // step 0, while a negative one is wrapped: with 720 steps, -10 becomes 710.
    const int valveStep = (out.rawAngle >= steps || !std::isfinite(out.rawAngle))
                              ? 0
                              : positiveModulo(truncSaturating(out.rawAngle), steps);
    const cv::Point valvePt(drawCoord(cx + dis * quib_base::getCosValue(steps, valveStep)),
                            drawCoord(cy - dis * quib_base::getSinValue(steps, valveStep)));
    cv::line(display, centre, valvePt, kRed, kThickness, cv::LINE_8);
    // cv::circle rejects a negative radius, and one beyond cols + rows adds nothing useful, so
    // valveWidth is clamped to that range first.
    const double maxRadius = static_cast<double>(display.cols) + display.rows;
    const int valveRadius =
        truncSaturating(std::max(0.0, std::min(maxRadius, static_cast<double>(in.valveWidth))));
    cv::circle(display, valvePt, valveRadius, kRed, kThickness, cv::LINE_8);
    cv::circle(display, valvePt, 3, kBlue, kThickness, cv::LINE_8);

    // cv::ellipse angles run clockwise on the screen; the arc goes
    // counter-clockwise on the screen from the start to the valve direction.
    const double a = startStep * 360.0 / steps;
    const double b = valveStep * 360.0 / steps;
    const cv::Size axes(150, 150);
    // With start 45 and valve 135 one arc from 315 to 225 is enough. With start 300 and valve 30
    // the sweep crosses 0, so it is drawn as 0 to -30 plus 0 to 60, 90 degrees together. Equal
    // angles take the second branch and give a full circle.
    if (b > a) {
      cv::ellipse(display, centre, axes, 0, 360 - a, 360 - b, kMagenta, kThickness, cv::LINE_8);
    } else {
      cv::ellipse(display, centre, axes, 0, 0, -b, kMagenta, kThickness, cv::LINE_8);
      cv::ellipse(display, centre, axes, 0, 0, 360 - a, kMagenta, kThickness, cv::LINE_8);
    }
  }
  // This stands outside the branch above, so the centre is marked even when nothing was found, and
  // it is painted over the lines that start there.
  cv::circle(display, centre, 3, kBlue, kThickness, cv::LINE_8);
  if (in.centerAlg == 1) {
    const cv::Point calibrated(drawCoord(std::round(in.center.x)),
                               drawCoord(std::round(in.center.y)));
    cv::circle(display, calibrated, 3, kGreen, kThickness, cv::LINE_8);
  }
}
