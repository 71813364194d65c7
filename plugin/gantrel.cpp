// The detector object's life, the run's distance helper and the reading of a
// region value.
#include "mrcore.h"

#include <QDebug>

#include <cmath>

#include "gantrel.h"
#include "quibtrig.h"

Gantrel::Gantrel() { quib_base::initTrigTable(3600); }

Gantrel::~Gantrel() = default;

// Euclidean distance in float: (0, 0) and (3, 4) give 5, in either order.
float pointDistance(const cv::Point2f& a, const cv::Point2f& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Reads only the first shape of the first group. On false neither output has been written; a
// region without groups gives false with no warning.
bool regionSearchRect(const ZQ_DETECTOR_ROI_DATA& region, cv::Point2f* centre, cv::Size2f* size) {
  if (region.shapeGroups.isEmpty()) return false;
  const QList<DetectorRoiShape>& group = region.shapeGroups.front();
  if (group.isEmpty()) {
    qWarning() << "region: the first shape group holds no shape; the region is ignored";
    return false;
  }
  const QList<float>& v = group.front().values;
  if (v.size() < 4) {
    qWarning() << "region: the first shape has" << v.size()
               << "values, four are needed; the region is ignored";
    return false;
  }
  // Values past the fourth are ignored. This check must come first, as fabs below lets NaN and
  // infinity through.
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(v[i])) {
      qWarning() << "region: the first shape holds a non-finite value; the region is ignored";
      return false;
    }
  }
  if (centre != nullptr) *centre = cv::Point2f(v[0], v[1]);
  // The sign of an extent is dropped: -40 by 30 becomes 40 by 30 about the same centre, and zero
  // stays zero.
  if (size != nullptr) *size = cv::Size2f(std::fabs(v[2]), std::fabs(v[3]));
  return true;
}
