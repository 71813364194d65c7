// Hub-model verification and the older hub extractor.
#include "mrcore.h"

#include "modelverfication.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>

#include "mrparallel.h"
#include "quibfit.h"
#include "quibhit.h"
#include "quibthreshold.h"

namespace {

// Judge scores of the verification besides the per-angle minimum.
constexpr double kWidthMismatch = 365.0;
constexpr double kUnfitInput = 366.0;
// Radial profiles longer than this are refused: bin indices are no longer
// exact in single precision beyond it.
constexpr float kMaxProfileRadius = 16777216.f;  // 2^24

bool isFloatImage(const cv::Mat& m, const cv::Size& size) {
  return !m.empty() && m.type() == CV_32FC1 && m.size() == size;
}

// Everything the per-angle comparison reads must fit the base image.
bool comparable(const cv::Mat& templ, const cv::Mat& base, const cv::Mat& mask, const cv::Mat& weight) {
  // The types are checked because compareRotatedModel reads rows through float pointers. The size
  // of templ is left out on purpose of the test, since the rotated image is resized to base before
  // the pixels are compared.
  return !templ.empty() && templ.type() == CV_32FC1 && !base.empty() && base.type() == CV_32FC1 &&
         isFloatImage(mask, base.size()) && isFloatImage(weight, base.size());
}

// Filled disc of `value` with radius trunc(radius); nothing for a negative
// or non-finite radius.
void drawDisc(cv::Mat& m, const cv::Point& c, float radius, int value) {
  // The negated form also turns NaN away. 2147483520 is the largest float below 2^31, so the cast
  // to int cannot overflow.
  if (!(radius >= 0.f && radius < 2147483520.f)) return;
  cv::circle(m, c, static_cast<int>(radius), cv::Scalar(value), cv::FILLED, cv::LINE_8);
}

// img minus background (rescaled to img's size when it differs), saturated
// at 0. Empty for inputs of different types.
cv::Mat backgroundDifference(const cv::Mat& img, const cv::Mat& background) {
  // cv::subtract without an explicit output depth needs matching types. For 8-bit images a pixel
  // of 40 over a background of 60 gives 0, so only spots brighter than the background remain.
  if (img.empty() || background.empty() || img.type() != background.type()) return cv::Mat();
  cv::Mat bg = background;
  if (bg.size() != img.size()) cv::resize(background, bg, img.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat fore;
  cv::subtract(img, bg, fore);
  return fore;
}

}  // namespace

void RData::init(const cv::Mat& t, cv::Point c, double s, int n) {
  templ = t;
  startAngle = 0.f;
  endAngle = 360.f;
  // A negative n cast straight to size_t would become a huge element count.
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  rotated.assign(count, cv::Mat());
  scores.assign(count, FLT_MAX);
  center = c;
  step = s;
}

// The angle is computed from the index rather than accumulated, so the parallel loop can evaluate
// indices in any order and get the same angles.
double RData::angleAt(int i) const { return i * step + startAngle; }

modelVerfication::modelVerfication(double contrast_, double mean_) : contrast(contrast_), mean(mean_) {}

modelVerfication::~modelVerfication() {
  weight.release();
  mask.release();
}

void modelVerfication::setWeightMat(const cv::Mat& w) {
  // Testing the depth instead of the full type lets a multi-channel weight through here;
  // objectVerification rejects it later, as it does an empty one.
  if (w.empty() || w.depth() == CV_32F)
    weight = w;
  else
    w.convertTo(weight, CV_32F);
}

bool modelVerfication::objectVerification(const cv::Mat& src, cv::Mat& base, double thresh, int endAngle,
                                          double& judge) {
  // Only the widths are compared; a differing height is evened out by the resize below. Against a
  // base of 400 columns, 404 passes and 405 is refused. An empty base has 0 columns, so a src of 5
  // or more columns already ends here with 365.
  if (src.empty() || std::abs(src.cols - base.cols) >= 5) {
    qDebug() << "model verification : model possibly is not match";
    judge = kWidthMismatch;
    return false;
  }
  // The element-wise comparison needs one channel everywhere and a weight
  // image of the base image's size.
  if (base.empty() || base.channels() != 1 || src.channels() != 1 || weight.empty() || weight.channels() != 1 ||
      weight.size() != base.size()) {
    qWarning() << "model verification : base, weight or hub image cannot be compared";
    judge = kUnfitInput;
    return false;
  }
  // base is the caller's matrix, so the conversion persists and a later call with the same matrix
  // skips it.
  if (base.type() != CV_32FC1) base.convertTo(base, CV_32F);

  // img shares src's pixels at first. The resize below runs only when the sizes differ, so it
  // allocates a new buffer for img and leaves src unchanged.
  cv::Mat img = src;
  if (img.size() != base.size()) {
    cv::Mat source = src;
    // Bilinear resizing works on 8-bit and floating-point images.
    if (source.depth() != CV_8U && source.depth() != CV_32F) source.convertTo(source, CV_32F);
    cv::resize(source, img, base.size(), 0, 0, cv::INTER_LINEAR);
  }

  const cv::Point c(img.cols / 2, img.rows / 2);
  // The same annulus is built twice: as 0 and 255 in 8 bits to select pixels for the statistics,
  // and as 0 and 1 in single precision for the multiplication in compareRotatedModel. With 400
  // rows it spans radii 71 to 170.
  const cv::Mat selection = createAnnulusMask(img, c, -1.f, -1.f, 0);
  mask = createAnnulusMask(img, c, -1.f, -1.f, CV_32F);
  // This must precede rotateMatchData, which accepts only the single-precision image produced
  // here. For 8-bit input the limit of 256 excludes no pixel.
  normalizeModelImage(img, selection, mean, contrast, 256);

  std::unique_ptr<RData> data(new RData);
  rotateMatchData(img, base, data.get(), 1.0f, 0.0f, static_cast<float>(endAngle));

  double minimum = FLT_MAX;
  if (data->scores.empty()) {
    qDebug() << "model verification : the distance of model is empty";
  } else {
    // compareRotatedModel replaces non-finite scores by FLT_MAX, so no NaN can upset the ordering
    // std::min_element depends on.
    minimum = *std::min_element(data->scores.begin(), data->scores.end());
    qDebug() << "model verification : found the minimal value model:" << minimum;
  }
  data.reset();

  // judge is set before the decision, so the caller also receives the score of a rejected hub.
  judge = minimum;
  // FLT_MAX marks "no comparable angle": never accepted, whatever the threshold.
  if (minimum < FLT_MAX && thresh > minimum) {
    qDebug() << "model verification : image is valid";
    return true;
  }
  qDebug() << "model verification : image is not valid";
  return false;
}

void modelVerfication::rotateMatchData(const cv::Mat& img, const cv::Mat& base, RData* data, float step, float start,
                                       float end) {
  if (!MR_CHECK(data != nullptr)) return;
  const cv::Point center(cvRound(img.cols / 2.0), cvRound(img.rows / 2.0));
  // The end is exclusive and a partial step is dropped: 0 to 360 in steps of 1 gives the angles 0
  // to 359, while 0 to 10 in steps of 3 gives 0, 3 and 6.
  const float count = std::trunc((end - start) / step);
  // No angle for an empty or inverted range (and for a NaN step).
  int n = 0;
  // A zero step over a non-empty range makes count infinite. That fails the inner check and leaves
  // n at 0 instead of casting a value int cannot hold.
  if (count >= 1.f) n = MR_CHECK(count < 2147483520.f) ? static_cast<int>(count) : 0;
  // init resets the range to 0 and 360, so the real start and end have to be assigned after it.
  // They must also be in place before the loop, because angleAt reads startAngle.
  data->init(img, center, step, n);
  data->startAngle = start;
  data->endAngle = end;
  qDebug() << "start parallel test";
  if (n == 0) return;
  if (!MR_CHECK(comparable(img, base, mask, weight))) return;
  // scores already has its final size and each index writes only its own element, so the workers
  // need no lock.
  mrpar::parallelFor(cv::Range(0, n), ImageCompareModel2(this, data, base), -1);
}

// The verifier and data pointers are borrowed and have to outlive the loop. base is a matrix
// header that shares the pixels.
ImageCompareModel2::ImageCompareModel2(modelVerfication* verifier_, RData* data_, const cv::Mat& base_)
    : data(data_), verifier(verifier_), base(base_) {}

ImageCompareModel2::~ImageCompareModel2() { base.release(); }

void ImageCompareModel2::operator()(const cv::Range& range) const {
  for (int i = range.start; i < range.end; ++i) compareRotatedModel(*verifier, i, data, base);
}

void compareRotatedModel(const modelVerfication& verifier, int i, RData* data, cv::Mat base) {
  // The loop in rotateMatchData already meets these conditions; they are repeated because this
  // function can also be called on its own.
  if (!MR_CHECK(data != nullptr && i >= 0 && static_cast<size_t>(i) < data->scores.size())) return;
  if (!MR_CHECK(comparable(data->templ, base, verifier.mask, verifier.weight))) return;

  const double angle = data->angleAt(i);
  const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(data->center), angle, 1.0);
  cv::Mat rot;
  // The output keeps the size of templ, so corners that turn out of the frame are lost and
  // uncovered areas become 0.
  cv::warpAffine(data->templ, rot, rotation, data->templ.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  if (rot.size() != base.size()) cv::resize(rot, rot, base.size(), 0, 0, cv::INTER_LINEAR);

  // L2 norm of |base - rot| * mask * weight over the sum of the weight, in
  // one pass without temporaries (the rotated image is not kept).
  // Four partial sums per row keep the additions independent; the order is
  // fixed, so the score does not depend on the thread count.
  double squares[4] = {0.0, 0.0, 0.0, 0.0};
  double weightSum[4] = {0.0, 0.0, 0.0, 0.0};
  for (int y = 0; y < base.rows; ++y) {
    const float* b = base.ptr<float>(y);
    const float* r = rot.ptr<float>(y);
    const float* m = verifier.mask.ptr<float>(y);
    const float* w = verifier.weight.ptr<float>(y);
    int x = 0;
    for (; x + 4 <= base.cols; x += 4) {
      for (int k = 0; k < 4; ++k) {
        // The weight enters before squaring, so it acts squared in the numerator but linearly in
        // the divisor. A difference of 10 at weight 0.5 adds 25 to squares and 0.5 to weightSum.
        // Where the mask is 0 the pixel adds nothing to squares, yet its weight still counts.
        const float d = std::fabs(b[x + k] - r[x + k]) * m[x + k] * w[x + k];
        squares[k] += static_cast<double>(d) * d;
        weightSum[k] += w[x + k];
      }
    }
    // The columns left over when the width is no multiple of 4 go into the first partial sum: of
    // 410 columns, the last 2.
    for (; x < base.cols; ++x) {
      const float d = std::fabs(b[x] - r[x]) * m[x] * w[x];
      squares[0] += static_cast<double>(d) * d;
      weightSum[0] += w[x];
    }
  }
  const double sumSquares = (squares[0] + squares[1]) + (squares[2] + squares[3]);
  const double sumWeight = (weightSum[0] + weightSum[1]) + (weightSum[2] + weightSum[3]);
  // The root is taken before the division, so the score shrinks as the image grows: a difference
  // of 10 at weight 1 scores 100 / 100 = 1 over 100 pixels, but 200 / 400 = 0.5 over 400. A
  // threshold therefore suits one base size and weight image.
  float score = saturateToFloat(std::sqrt(sumSquares) / sumWeight);
  // A flat hub image or a weight summing to 0 has no meaningful score.
  if (!std::isfinite(score)) score = FLT_MAX;
  data->scores[static_cast<size_t>(i)] = score;
}

void normalizeModelImage(cv::Mat& img, const cv::Mat& mask, double mean, double contrast, int limit) {
  if (!MR_CHECK(!img.empty() && img.channels() == 1)) return;
  if (!MR_CHECK(mask.type() == CV_8UC1 && mask.size() == img.size())) return;

  cv::Mat work = img;
  if (work.type() != CV_32FC1) img.convertTo(work, CV_32F);
  // Written to new buffers: img may share the caller's pixels.
  cv::Mat blurred;
  // With a sigma of 5 the 3x3 kernel is almost flat, so this is close to a plain average of nine
  // pixels.
  cv::GaussianBlur(work, blurred, cv::Size(3, 3), 5.0, 5.0);
  cv::Mat grown;
  // The dilation widens the annulus by one pixel at both rims, so the statistics cover slightly
  // more than the mask used for the comparison.
  cv::dilate(mask, grown, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
             cv::morphologyDefaultBorderValue());
  cv::Mat selection;
  // The limit is applied to the blurred values, the same ones the mean and deviation are taken
  // from.
  cv::compare(blurred, static_cast<double>(limit), selection, cv::CMP_LT);
  cv::bitwise_and(selection, grown, selection);

  cv::Scalar m, s;
  cv::meanStdDev(blurred, m, s, selection);
  // A flat selection has no contrast to normalise. Its deviation is zero up
  // to the rounding of the variance, which would otherwise be amplified into
  // an arbitrary image; it normalises to non-finite pixels, which the
  // comparison turns into a rejection.
  if (!(s[0] > std::fabs(m[0]) * 1e-6)) {
    img = cv::Mat(img.size(), CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    return;
  }
  // (img - m) * contrast / s + mean.
  cv::Mat scaled;
  // With a measured mean of 100 and deviation of 20, a target mean of 125 and contrast of 40, gain
  // is 2 and the offset -75, so a pixel of 120 becomes 165.
  const double gain = contrast / s[0];
  blurred.convertTo(scaled, CV_32F, gain, mean - m[0] * gain);

  // Only selected pixels shape the radial profile, but the flattening then divides every pixel by
  // it, inside the selection or not.
  cv::Mat selWeight = cv::Mat::zeros(img.size(), CV_32FC1);
  selWeight.setTo(cv::Scalar(1.0), selection);
  img = flattenRadialBrightness(scaled, cv::Point2f(static_cast<float>(img.cols / 2.0), static_cast<float>(img.rows / 2.0)),
                                selWeight, 125.f);
}

cv::Mat createAnnulusMask(const cv::Mat& img, cv::Point2f center, float rIn, float rOut, int type) {
  if (img.empty()) return cv::Mat();
  cv::Mat annulus = cv::Mat::zeros(img.size(), CV_8UC1);
  if (rIn == -1.f) rIn = static_cast<float>(img.rows) * 0.178f;
  if (rOut == -1.f) rOut = static_cast<float>(img.rows) * 0.425f;
  // The bound keeps cvRound within the int range and also fails for NaN. The mask then stays all
  // 0.
  if (MR_CHECK(std::fabs(center.x) < 1e9f && std::fabs(center.y) < 1e9f)) {
    const cv::Point c(cvRound(center.x), cvRound(center.y));
    // The outer disc must be drawn first, because the inner one punches the hole into it. An inner
    // radius that is not smaller than the outer one leaves an empty mask.
    drawDisc(annulus, c, rOut, 255);
    drawDisc(annulus, c, rIn, 0);
  }
  // CV_8U has the value 0, so asking for that depth returns the 0 and 255 mask without the
  // division.
  if (type != 0) {
    annulus.convertTo(annulus, type);
    annulus /= 255.0;
  }
  return annulus;
}

cv::Mat flattenRadialBrightness(const cv::Mat& img, cv::Point2f center, const cv::Mat& weightMat, float target) {
  if (!MR_CHECK(weightMat.empty() || weightMat.type() == CV_32FC1)) return cv::Mat();
  if (!MR_CHECK(!img.empty() && img.type() == CV_32FC1)) return cv::Mat();
  if (!MR_CHECK(weightMat.empty() || weightMat.size() == img.size())) return cv::Mat();
  if (!MR_CHECK(std::isfinite(center.x) && std::isfinite(center.y))) return cv::Mat();

  const double W = img.cols, H = img.rows;
  float maxR = 0.f;
  // No pixel lies farther from center than the farthest corner. The corners differ, so maxR is
  // above 0 and the later divisions by binWidth are defined.
  for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(0, H), cv::Point2d(W, H), cv::Point2d(W, 0)})
    maxR = std::max(maxR, static_cast<float>(std::hypot(p.x - center.x, p.y - center.y)));
  if (!MR_CHECK(maxR <= kMaxProfileRadius)) return cv::Mat();
  // At least one bin, also for an image smaller than one pixel's distance.
  const int nBins = std::max(1, static_cast<int>(std::floor(maxR)));
  // For 400x400 pixels centred at (200, 200), maxR is about 282.84, which gives 282 bins of about
  // 1.003 each.
  const float binWidth = maxR / static_cast<float>(nBins);

  std::vector<float> profile(static_cast<size_t>(nBins), 0.f);
  std::vector<float> wsum(static_cast<size_t>(nBins), 0.f);
  cv::Mat dist(img.size(), CV_32FC1);
  for (int y = 0; y < img.rows; ++y) {
    const float* src = img.ptr<float>(y);
    const float* wrow = weightMat.empty() ? nullptr : weightMat.ptr<float>(y);
    float* drow = dist.ptr<float>(y);
    const double dy = y - static_cast<double>(center.y);
    for (int x = 0; x < img.cols; ++x) {
      const float w = wrow ? wrow[x] : 1.f;
      const float v = src[x] * w;
      const double dx = x - static_cast<double>(center.x);
      const float r = static_cast<float>(std::sqrt(dx * dx + dy * dy));
      drow[x] = r;
      const int radiusIdx0 = static_cast<int>(r / binWidth);
      if (!MR_CHECK(radiusIdx0 >= 0)) continue;
      if (radiusIdx0 < nBins - 1) {
        // The lower bin takes the share t that grows with the distance from it.
        const float t = (r - binWidth * static_cast<float>(radiusIdx0)) / binWidth;
        // With binWidth 1, a pixel at radius 10.25 puts 0.25 of its value into bin 10 and 0.75
        // into bin 11. wsum receives the same shares, so the later division yields a weighted
        // mean.
        profile[radiusIdx0] += v * t;
        profile[radiusIdx0 + 1] += v * (1.f - t);
        wsum[radiusIdx0] += t * w;
        wsum[radiusIdx0 + 1] += (1.f - t) * w;
      } else {
        // The last bin has no upper neighbour, so it takes the whole pixel, including any index
        // beyond the end.
        profile[nBins - 1] += v;
        wsum[nBins - 1] += w;
      }
    }
  }
  // A bin that collected no weight is not divided and keeps its sum of 0, which the second pass
  // treats as having no brightness reference.
  for (int k = 0; k < nBins; ++k)
    if (wsum[k] != 0.f) profile[k] /= wsum[k];

  cv::Mat out = cv::Mat::zeros(img.size(), img.type());
  for (int y = 0; y < img.rows; ++y) {
    const float* src = img.ptr<float>(y);
    const float* drow = dist.ptr<float>(y);
    float* dst = out.ptr<float>(y);
    for (int x = 0; x < img.cols; ++x) {
      const float p = interpolateProfile(profile.data(), nBins, binWidth, drow[x]);
      // A pixel of 200 where the profile is 250 becomes 200 * 125 / 250 = 100 for a target of 125.
      // Where the profile is 0 the output stays 0 instead of dividing by zero.
      if (p != 0.f) dst[x] = src[x] * target / p;
    }
  }
  return out;
}

float interpolateProfile(const float* values, int n, float binWidth, float r) {
  if (!MR_CHECK(values != nullptr && n > 0)) return 0.f;
  const float q = r / binWidth;
  if (!MR_CHECK(!std::isnan(q))) return 0.f;
  if (q >= 2147483520.f) return values[n - 1];
  // Below -1 only the sign of the index matters.
  const int b = q > -1.f ? static_cast<int>(q) : -1;
  if (b + 1 > n - 1) return values[n - 1];
  const int lIdx = b, rIdx = b + 1;
  if (!MR_CHECK(lIdx >= 0 && lIdx < n && rIdx >= 0 && rIdx < n)) return 0.f;
  // With binWidth 1, values of 100 in bin 10 and 120 in bin 11 give 105 at radius 10.25.
  return values[b] + (values[b + 1] - values[b]) * ((r - static_cast<float>(b) * binWidth) / binWidth);
}

cv::Mat extractHubImage(cv::Mat img, cv::Mat background, int thresh) {
  if (img.empty() || background.empty() || img.cols < 500) return cv::Mat();
  cv::Mat backGroundImg = background;
  const bool greyBackground = MR_CHECK(backGroundImg.type() == CV_8UC1);
  if (!MR_CHECK(img.type() == CV_8UC1) || !greyBackground) return cv::Mat();

  // An 832x624 image becomes 416x312. A very wide, flat image can come out with 0 rows, which
  // cv::resize would not accept, hence the check.
  const double rows = std::floor(416.0 / img.cols * img.rows);
  if (!(rows >= 1.0 && rows <= 65536.0)) return cv::Mat();
  cv::Mat small;
  cv::resize(img, small, cv::Size(416, static_cast<int>(rows)), 0, 0, cv::INTER_LINEAR);
  const cv::Mat fore = backgroundDifference(small, backGroundImg);

  cv::Mat bin;
  quib_base::thresholdImage(fore, bin, thresh, 0);
  if (bin.empty()) return cv::Mat();
  const cv::Mat square = cv::Mat::ones(7, 7, CV_8U);
  cv::Mat closed;
  // Dilating and then eroding with the same 7x7 square closes gaps of up to 6 pixels while roughly
  // keeping the outer outline.
  cv::dilate(bin, closed, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::erode(closed, bin, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());

  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  // The contours are already stored, so bin can be cleared and redrawn. Filling external outlines
  // removes inner holes, and blobs that fail the size test below disappear.
  bin.setTo(cv::Scalar(0));
  for (size_t i = 0; i < contours.size(); ++i) {
    const cv::Rect box = cv::boundingRect(contours[i]);
    // CHAIN_APPROX_NONE stores every border pixel, so the first test asks for an outline of at
    // least 20 pixels.
    if (contours[i].size() > 19 && box.width > 4 && box.height > 4)
      cv::drawContours(bin, contours, static_cast<int>(i), cv::Scalar(255), cv::FILLED, cv::LINE_8);
  }

  std::vector<cv::Point> hits;
  cv::Mat radii;
  quib_base::getRayHits(bin, radii, hits, cv::Point(bin.cols / 2, bin.rows / 2), 0, bin.cols / 2, 360, 1);
  const std::vector<cv::Point> consensus =
      quib_base::ransacFit(hits, 0, quib_base::RansacParam(0.01f, 3.f, 150, 100, 240));
  float radius = 0.f;
  cv::Point2f c;
  // A straight edge makes the fit degenerate: no usable circle.
  if (!quib_base::fitCircle(consensus, radius, c) || !std::isfinite(radius) || !(radius > 0.f) ||
      !std::isfinite(c.x) || !std::isfinite(c.y))
    return cv::Mat();

  const float r = radius + 1.f;
  const double x0 = std::max(std::trunc(c.x - r + 1.f), 0.0f);
  const double y0 = std::max(std::trunc(c.y - r + 1.f), 0.0f);
  // The right edge is measured from the unclipped left edge, so clipping on the left does not
  // shift it. For c.x 90 and radius 100, r is 101 and the left edge -10, so the crop spans 0 to
  // 192.
  const double x1 = std::min(static_cast<double>(std::trunc(c.x - r + 1.f)) + std::trunc(2.f * r),
                             static_cast<double>(small.cols));
  const double y1 = std::min(static_cast<double>(std::trunc(c.y - r + 1.f)) + std::trunc(2.f * r),
                             static_cast<double>(small.rows));
  // A fitted circle whose square lies wholly outside the image leaves no area to crop.
  if (!(x1 > x0) || !(y1 > y0)) return cv::Mat();
  const cv::Rect square_(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1) - static_cast<int>(x0),
                         static_cast<int>(y1) - static_cast<int>(y0));
  cv::Mat crop = small(square_).clone();
  cv::Mat inside = cv::Mat::zeros(crop.size(), CV_8UC1);
  // The disc holds 1 rather than 255 because mul multiplies pixel by pixel: inside, a value of 200
  // stays 200, and outside it becomes 0.
  drawDisc(inside, cv::Point(crop.cols / 2, crop.rows / 2), r, 1);
  return crop.mul(inside);
}
