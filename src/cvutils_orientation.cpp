// Directions of bright mass, rotation about a point, angle folding, gradient
// orientation codes and angular histograms.
#include "mrcore.h"

#include "cvorientation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cvkeypoint.h"
#include "geomhelpers.h"

float foldAngle360(float a) { return wrapAngle360(a); }

cv::Point2f imageCenter(const cv::Mat& img) {
  return cv::Point2f(static_cast<float>(img.cols) / 2, static_cast<float>(img.rows) / 2);
}

// Returns degrees from pt towards the value-weighted centroid, measured with y pointing down: a
// single bright pixel two rows below pt gives d = (0, 2) and so 90. The sums are not normalised
// per pixel, so negative values pull the centroid away. A result of 0 also stands for an empty
// image, a wrong type or a zero sum.
double weightedCentroidAngle(const cv::Mat& img, const cv::Point2f& pt) {
  if (img.empty()) return 0.0;
  if (!MR_CHECK(img.type() == CV_32FC1)) return 0.0;
  float sx = 0.f, sy = 0.f, s = 0.f;
  for (int r = 0; r < img.rows; ++r) {
    const float* row = img.ptr<float>(r);
    for (int c = 0; c < img.cols; ++c) {
      const float v = row[c];
      if (v != 0.f) {  // NaN counts too
        sx += static_cast<float>(c) * v;
        sy += static_cast<float>(r) * v;
        s += v;
      }
    }
  }
  if (s == 0.f) return 0.0;  // no mass: no centroid
  const cv::Point2f d(sx / s - pt.x, sy / s - pt.y);
  return static_cast<double>(cv::fastAtan2(d.y, d.x));
}

// Turns the image into ones and zeros at four standard deviations above the mean, then takes the
// centroid of the ones. The mask limits only the statistics; pixels outside it are still
// thresholded and counted. A constant image has t = 0 and nothing above it, which ends in the
// zero-sum answer 0.
double dominantDirection(const cv::Mat& img, const cv::Point2f& pt, cv::Mat mask) {
  if (!MR_CHECK(!img.empty())) return 0.0;
  if (!MR_CHECK(img.type() == CV_32FC1)) return 0.0;
  cv::Scalar meanScalar, stddevScalar;
  cv::meanStdDev(img, meanScalar, stddevScalar, mask);
  cv::Mat meanNormImg = img - meanScalar[0];
  const float t = static_cast<float>(4 * stddevScalar[0]);
  // Low values must go first. With t = 40, setting 50 to 1 first would let this line see 1 < 40
  // and wipe it out.
  meanNormImg.setTo(0, meanNormImg < t);
  meanNormImg.setTo(1, meanNormImg > t);  // values equal to t keep t
  return weightedCentroidAngle(meanNormImg, pt);
}

// The result keeps the input's size, so corners that turn out of the frame are lost and uncovered
// pixels become 0.
cv::Mat rotateAboutPoint(const cv::Mat& img, const cv::Point2f& centre, double angle) {
  if (!MR_CHECK(!img.empty())) return cv::Mat();
  const cv::Mat m = cv::getRotationMatrix2D(centre, angle, 1.0);
  cv::Mat out;
  cv::warpAffine(img, out, m, img.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

cv::Mat alignToDominantDirection(const cv::Mat& img, cv::Mat mask) {
  if (!MR_CHECK(!img.empty())) return cv::Mat();
  const cv::Point2f centre = imageCenter(img);
  const double angle = dominantDirection(img, centre, mask);
  // fastAtan2 measures towards +y (clockwise on screen) and
  // getRotationMatrix2D turns counter-clockwise: +angle brings it to 0.
  return rotateAboutPoint(img, centre, angle);
}

double patchOrientation(const cv::Mat& img, const cv::Point2f& pt, int diameter) {
  // Diameters 30 and 31 both give half = 15, a patch 31 pixels across. The extent table stays
  // empty if the image's shorter side is below that.
  const int half = diameter / 2;
  std::vector<int> umax;
  // A patch wider than the image fits nowhere: no table that large is built.
  if (2 * static_cast<int64_t>(half) + 1 <= std::min(img.rows, img.cols)) circularPatchExtents(umax, half);
  return static_cast<double>(intensityCentroidAngle(img, half, pt, umax));
}

namespace {

// img becomes the magnitude of its first derivatives with Sobel kernel size ksize.
void gradientMagnitude(cv::Mat& img, int ksize, cv::Mat* dx, cv::Mat* dy) {
  const int depth = img.depth();
  // OpenCV filters 8U, 16U, 16S and 32F into float; 64F only into double.
  const bool filterable = depth == CV_8U || depth == CV_16U || depth == CV_16S || depth == CV_32F || depth == CV_64F;
  // On rejection img keeps its pixels, but the derivative outputs are released so that a caller
  // cannot take old contents for new ones.
  if (!MR_CHECK(!img.empty()) || !MR_CHECK(filterable)) {
    if (dx) dx->release();
    if (dy) dy->release();
    return;
  }
  cv::Mat gx, gy;
  const int ddepth = depth == CV_64F ? CV_64F : CV_32F;
  cv::Sobel(img, gx, ddepth, 1, 0, ksize, 1, 0, cv::BORDER_REFLECT_101);
  cv::Sobel(img, gy, ddepth, 0, 1, ksize, 1, 0, cv::BORDER_REFLECT_101);
  // Double input is filtered in double and narrowed here, so both derivatives and the magnitude
  // come out as 32-bit float for each accepted depth.
  if (ddepth != CV_32F) {
    gx.convertTo(gx, CV_32F);
    gy.convertTo(gy, CV_32F);
  }
  cv::magnitude(gx, gy, img);
  if (dx) *dx = gx;
  if (dy) *dy = gy;
}

}  // namespace

void scharrMagnitude(cv::Mat& img) { gradientMagnitude(img, cv::FILTER_SCHARR, nullptr, nullptr); }

// Kernel size 1 is the plain difference of the two neighbours without smoothing: 10, x, 14 in a
// row gives dx = 4. Scharr smooths across the derivative direction and gives much larger numbers,
// so thresholds do not carry over between the two.
void derivativeMagnitude(cv::Mat& img, cv::Mat* dx, cv::Mat* dy) { gradientMagnitude(img, 1, dx, dy); }

// Codes are the direction in steps of two degrees: (0, 1) is 90 degrees and gives 45, (0, -1) is
// 270 degrees and gives 135. A tiny negative angle can round up to a full turn, so the codes run
// from 0 to 180 inclusive and still fit 8 bits.
cv::Mat quantizeOrientation(const cv::Mat& dx, const cv::Mat& dy) {
  if (!MR_CHECK(dx.type() == CV_32FC1 && dy.type() == CV_32FC1 && dx.dims <= 2 && dy.dims <= 2 &&
                dx.size() == dy.size()))
    return cv::Mat();
  cv::Mat codes(dx.rows, dx.cols, CV_8UC1);
  for (int r = 0; r < dx.rows; ++r) {
    const float* px = dx.ptr<float>(r);
    const float* py = dy.ptr<float>(r);
    uchar* out = codes.ptr<uchar>(r);
    for (int c = 0; c < dx.cols; ++c) {
      const float x = px[c], y = py[c];
      float theta = 0.f;
      // NaN has to leave here, since converting it to an integer further down is undefined.
      if (std::isnan(x) || std::isnan(y)) {
        out[c] = 0;  // no direction
        continue;
      }
      // Both derivatives zero means code 0, the same as pointing along +x. The test also keeps
      // signed zeros from atan2f, which can answer pi for them.
      if (!(x == 0.f && y == 0.f)) {
        theta = atan2f(y, x);
        if (theta < 0.f) theta = static_cast<float>(static_cast<double>(theta) + 6.283185307179586);
      }
      const float code = floorf(static_cast<float>(static_cast<double>(theta) / 3.141592653589793 * 90));
      out[c] = static_cast<uchar>(static_cast<int>(code));
    }
  }
  return codes;
}

void orientationMap(cv::Mat& img) {
  if (!MR_CHECK(!img.empty())) return;
  // A copy is needed because derivativeMagnitude overwrites its input with the magnitude, which is
  // not used here. An unsupported depth or several channels make quantizeOrientation refuse the
  // derivatives, and img becomes empty.
  cv::Mat work = img.clone(), gx, gy;
  derivativeMagnitude(work, &gx, &gy);
  img = quantizeOrientation(gx, gy);
}

namespace {

// k (a whole number) folded into 0..359.
inline int foldDegree(double k) {
  // fmod keeps the sign of k, so -725 leaves -5 and the next line lifts it to 355.
  double r = std::fmod(k, 360.0);
  if (r < 0) r += 360.0;
  return static_cast<int>(r);
}

}  // namespace

// Each pixel spreads its weight over the arc of angles it covers as seen from centre, not over one
// bin. weightHist collects the weights and weightedHist the weights times values, so dividing them
// bin by bin gives a weighted mean.
void angularHistogram(const cv::Mat& values, const cv::Mat& weights, cv::Mat& weightedHist, cv::Mat& weightHist,
                      const cv::Point2f& centre, float step, cv::Mat* angleMap, cv::Mat* radiusMap) {
  const bool typed = MR_CHECK(values.type() == CV_32FC1 && weights.type() == CV_32FC1 && values.dims <= 2 &&
                              weights.dims <= 2 && values.size() == weights.size());
  const bool stepOk = MR_CHECK(step > 0);
  // Step 7 gives 51 bins, and degrees 357 to 359 join the last one. Step 0.5 gives 720 bins, of
  // which only the first 360 can be filled. A step above 360 gives 0 bins and is refused.
  const float nf = stepOk ? std::floor(static_cast<float>(360.0 / step)) : 0.f;
  const bool binsOk = stepOk && MR_CHECK(nf >= 1 && nf < 2147483648.f);
  const bool centreOk = MR_CHECK(std::isfinite(centre.x) && std::isfinite(centre.y));
  if (!(typed && binsOk && centreOk)) {
    weightedHist.release();
    weightHist.release();
    return;
  }
  const int n = static_cast<int>(nf);
  // Bin of each whole degree: the degree itself for steps up to 1, else its
  // step-wide bin, the last bin taking what lies beyond it.
  std::array<int, 360> binOf;
  for (int d = 0; d < 360; ++d)
    binOf[d] = step <= 1 ? d : std::min(n - 1, static_cast<int>(std::floor(d / static_cast<double>(step))));

  // The histograms are replaced before the inputs are read, so they must not be the same Mat
  // objects as values or weights.
  weightedHist = cv::Mat::zeros(1, n, CV_32FC1);
  weightHist = cv::Mat::zeros(1, n, CV_32FC1);
  float* wh = weightedHist.ptr<float>(0);
  float* wt = weightHist.ptr<float>(0);

  const int rows = values.rows, cols = values.cols;
  cv::Mat xr(1, cols, CV_32FC1);
  for (int c = 0; c < cols; ++c) xr.at<float>(0, c) = static_cast<float>(c) - centre.x;
  cv::Mat angle(rows, cols, CV_32FC1), radius(rows, cols, CV_32FC1);
  cv::Mat yr(1, cols, CV_32FC1);

  for (int r = 0; r < rows; ++r) {
    yr.setTo(static_cast<float>(static_cast<double>(r) - static_cast<double>(centre.y)));
    // These row headers already have the size and type cartToPolar needs, so it writes straight
    // into radius and angle.
    cv::Mat radRow = radius.row(r), angRow = angle.row(r);
    cv::cartToPolar(xr, yr, radRow, angRow, true);
    float* ang = angle.ptr<float>(r);
    const float* rad = radius.ptr<float>(r);
    const float* val = values.ptr<float>(r);
    const float* wgt = weights.ptr<float>(r);
    for (int c = 0; c < cols; ++c) {
      if (ang[c] >= 360.f) ang[c] = 0.f;  // cartToPolar can round up to 360
      const float rho = rad[c];
      if (rho == 0.f) continue;  // the centre itself
      const float v = val[c], w = wgt[c];
      const float vw = v * w;
      const float half = static_cast<float>(28.6479 / rho);
      const float lo = ang[c] - half, hi = ang[c] + half;
      // foldDegree needs finite numbers: fmod of an infinity is NaN, which has no integer value.
      if (!(std::isfinite(lo) && std::isfinite(hi))) continue;
      // Whole degrees of the ends, kept in double: near the centre they lie
      // far beyond the int range.
      const double kLo = std::trunc(static_cast<double>(lo)), kHi = std::trunc(static_cast<double>(hi));
      const int bLo = binOf[foldDegree(kLo)], bHi = binOf[foldDegree(kHi)];
      const float width = 2 * half;
      // Example: lo = 8.75 and hi = 11.25 give width 2.5. Degree 8 gets 0.25 / 2.5 = 0.1, degree
      // 11 also 0.1, and the whole degrees 9 and 10 get 0.4 each, which adds up to 1.
      const float fLo = 1 - lo + static_cast<float>(kLo);
      const float fHi = hi - static_cast<float>(kHi);
      wh[bLo] += vw * fLo / width;
      wt[bLo] += w * fLo / width;
      wh[bHi] += vw * fHi / width;
      wt[bHi] += w * fHi / width;
      if (std::isnan(wh[bLo]) || std::isnan(wh[bHi])) MR_REPORT("false");
      const double middle = kHi - kLo - 1;  // whole degrees strictly between the ends
      if (middle <= 0) continue;
      const float pv = vw / width, pw = w / width;
      // Close to the centre the arc can wrap round many times. With middle = 800, turns = 2 and
      // rest = 80, so the loop below runs fewer than 360 times however small the radius is.
      const double rest = std::fmod(middle, 360.0);  // exact
      const double turns = (middle - rest) / 360;
      if (turns > 0) {
        // Every degree once per whole turn, at once.
        const float tv = static_cast<float>(turns * pv), tw = static_cast<float>(turns * pw);
        for (int d = 0; d < 360; ++d) {
          wh[binOf[d]] += tv;
          wt[binOf[d]] += tw;
        }
      }
      int d = foldDegree(kLo + 1);
      for (int k = 0; k < static_cast<int>(rest); ++k) {
        wh[binOf[d]] += pv;
        wt[binOf[d]] += pw;
        if (++d == 360) d = 0;
      }
    }
  }
  if (angleMap) *angleMap = angle;
  if (radiusMap) *radiusMap = radius;
}
