// PatternDetector region and rectangle forms: they cut the region, search it
// through the detector's own detect / detectMulti / train (replaced here by a
// scripted search that finds a bright dot), and map what was found back to
// the image.
#include "patterndetector.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cfloat>

namespace {

// The image: a bright Gaussian dot at kDot on a dark ground.
const cv::Point2f kDot(187.f, 163.f);

cv::Mat dotImage() {
  cv::Mat img(300, 400, CV_8UC1, cv::Scalar(10));
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      const double d2 = (x - kDot.x) * (x - kDot.x) + (y - kDot.y) * (y - kDot.y);
      img.at<uchar>(y, x) = cv::saturate_cast<uchar>(10 + 240 * std::exp(-d2 / (2 * 2.5 * 2.5)));
    }
  return img;
}

// Weighted centroid of the pixels above half the brightest.
cv::Point2f brightCentroid(const cv::Mat& img) {
  cv::Mat f;
  img.convertTo(f, CV_32F);
  double maxVal = 0;
  cv::minMaxLoc(f, nullptr, &maxVal);
  double sw = 0, sx = 0, sy = 0;
  for (int y = 0; y < f.rows; ++y)
    for (int x = 0; x < f.cols; ++x) {
      const double v = f.at<float>(y, x) - maxVal / 2;
      if (v <= 0) continue;
      sw += v;
      sx += v * x;
      sy += v * y;
    }
  return sw > 0 ? cv::Point2f(static_cast<float>(sx / sw), static_cast<float>(sy / sw)) : cv::Point2f();
}

// detect, detectMulti and train replaced by a scripted search of the dot.
class ScriptedDetector : public PatternDetector {
 public:
  float score = 80.f;
  bool fillCandidates = true;
  int candidateType = CV_32FC3;
  cv::Size seenSize;
  bool seenMask = false;
  int calls = 0;

  float detect(const cv::Mat& img, cv::Vec4f* pose, cv::Mat* candMap, const cv::Mat* mask) override {
    ++calls;
    seenSize = img.size();
    seenMask = mask && !mask->empty();
    const cv::Point2f c = brightCentroid(img);
    if (score > 0) *pose = cv::Vec4f(c.x, c.y, 12.f, 1.1f);
    if (candMap && fillCandidates) {
      cv::Mat m(1, 2, candidateType, cv::Scalar::all(0));
      if (candidateType == CV_32FC3) {
        m.at<cv::Vec3f>(0, 0) = cv::Vec3f(c.x, c.y, score);
        m.at<cv::Vec3f>(0, 1) = cv::Vec3f(0.f, 0.f, FLT_MAX);
      }
      *candMap = m;
    }
    return score;
  }
  int detectMulti(const cv::Mat& img, std::vector<cv::Vec4f>* poses, std::vector<float>* scores, cv::Mat* candMap,
                  int, int maxCount, const cv::Mat* mask) override {
    cv::Vec4f pose;
    const float s = detect(img, &pose, candMap, mask);
    if (s <= 0 || maxCount < 1) return 0;
    if (poses) poses->assign(2, pose);  // one found, a stale second entry
    if (scores) scores->push_back(s);
    return 1;
  }
  bool train(const cv::Mat& img, const cv::Mat* mask) override {
    seenSize = img.size();
    seenMask = mask && !mask->empty();
    return true;
  }
};

std::vector<cv::Point2f> rectAround(cv::Point2f c, float w, float h) {
  return {{c.x - w / 2, c.y - h / 2}, {c.x + w / 2, c.y - h / 2}, {c.x + w / 2, c.y + h / 2}, {c.x - w / 2, c.y + h / 2}};
}

DetectRoi turnedRegion(float degrees) {
  DetectRoi roi;
  roi.addRoi(rectAround(cv::Point2f(200, 150), 120, 90), RoiShapeType::Rectangle, nullptr);
  roi.setAngle(degrees);
  return roi;
}

TEST(PatternDetectorRegion, FoundPositionIsMappedToTheImage) {
  const cv::Mat img = dotImage();
  for (float degrees : {0.f, 30.f, -75.f}) {
    ScriptedDetector det;
    DetectRoi roi = turnedRegion(degrees);
    cv::Vec4f pose;
    cv::Mat cand;
    EXPECT_EQ(det.detectInRoi(img, roi, &pose, &cand), 80.f);
    EXPECT_NEAR(pose[0], kDot.x, 0.5) << degrees;
    EXPECT_NEAR(pose[1], kDot.y, 0.5) << degrees;
    EXPECT_EQ(pose[2], 12.f);  // angle and scale stay those of the region image
    EXPECT_EQ(pose[3], 1.1f);
    ASSERT_EQ(cand.type(), CV_32FC3);
    EXPECT_NEAR(cand.at<cv::Vec3f>(0, 0)[0], kDot.x, 0.5) << degrees;
    EXPECT_NEAR(cand.at<cv::Vec3f>(0, 0)[1], kDot.y, 0.5) << degrees;
    EXPECT_EQ(cand.at<cv::Vec3f>(0, 0)[2], 80.f);
    if (degrees != 0.f) {
      EXPECT_TRUE(det.seenMask);
    }
  }
}

TEST(PatternDetectorRegion, NothingFoundStillMapsTheCandidates) {
  ScriptedDetector det;
  det.score = 0.f;
  DetectRoi roi = turnedRegion(30.f);
  cv::Vec4f pose(1, 2, 3, 4);
  cv::Mat cand;
  EXPECT_EQ(det.detectInRoi(dotImage(), roi, &pose, &cand), 0.f);
  EXPECT_EQ(pose, cv::Vec4f(1, 2, 3, 4));
  EXPECT_NEAR(cand.at<cv::Vec3f>(0, 0)[0], kDot.x, 0.5);
}

// The caller's candidate map is mapped only when the search wrote candidates
// into it: a map the search never wrote, or one of another element type,
// is not read or changed.
TEST(PatternDetectorRegion, CandidateMapIsMappedOnlyWhenWritten) {
  for (int type : {-1, CV_32FC1, CV_32FC2}) {
    ScriptedDetector det;
    det.fillCandidates = type >= 0;
    det.candidateType = type;
    DetectRoi roi = turnedRegion(30.f);
    cv::Mat cand(1, 1, CV_32FC3, cv::Scalar(5, 6, 7));
    const cv::Mat before = cand;
    cv::Vec4f pose;
    det.detectInRoi(dotImage(), roi, &pose, &cand);
    EXPECT_EQ(cand.data, before.data) << type;
    EXPECT_EQ(cand.at<cv::Vec3f>(0, 0), cv::Vec3f(5, 6, 7)) << type;
  }
  // An untrained detector writes nothing either.
  PatternDetector untrained;
  DetectRoi roi = turnedRegion(30.f);
  cv::Mat cand(1, 1, CV_32FC3, cv::Scalar(5, 6, 7));
  cv::Vec4f pose;
  EXPECT_EQ(untrained.detectInRoi(dotImage(), roi, &pose, &cand), 0.f);
  EXPECT_EQ(cand.at<cv::Vec3f>(0, 0), cv::Vec3f(5, 6, 7));
  std::vector<cv::Vec4f> poses;
  EXPECT_EQ(untrained.detectMultiInRoi(dotImage(), roi, &poses, nullptr, &cand, 0, 2), 0);
  EXPECT_EQ(cand.at<cv::Vec3f>(0, 0), cv::Vec3f(5, 6, 7));
}

TEST(PatternDetectorRegion, RectangleFormUsesFourCornersOrTheWholeImage) {
  const cv::Mat img = dotImage();
  ScriptedDetector det;
  cv::Vec4f pose;
  const auto corners = rectAround(cv::Point2f(200, 150), 120, 90);
  EXPECT_EQ(det.detectInRect(img, corners, &pose, nullptr), 80.f);
  EXPECT_NEAR(det.seenSize.width, 120, 1);  // the rectangle's box, whole pixels
  EXPECT_NEAR(det.seenSize.height, 90, 1);
  EXPECT_NEAR(pose[0], kDot.x, 0.5);
  EXPECT_NEAR(pose[1], kDot.y, 0.5);

  // Three corners: the rectangle is refused and the whole image searched,
  // without a mask, the position unmapped.
  const std::vector<cv::Point2f> three(corners.begin(), corners.begin() + 3);
  EXPECT_EQ(det.detectInRect(img, three, &pose, nullptr), 80.f);
  EXPECT_EQ(det.seenSize, img.size());
  EXPECT_FALSE(det.seenMask);
  EXPECT_NEAR(pose[0], kDot.x, 0.1);
  EXPECT_NEAR(pose[1], kDot.y, 0.1);

  // A rotated rectangle (corners of a 30-degree RotatedRect) trains on its
  // region image with the region's mask.
  cv::Point2f rc[4];
  cv::RotatedRect(cv::Point2f(200, 150), cv::Size2f(100, 60), 30).points(rc);
  EXPECT_TRUE(det.trainRect(img, std::vector<cv::Point2f>(rc, rc + 4)));
  EXPECT_LT(det.seenSize.area(), img.size().area());
  EXPECT_TRUE(det.trainRect(img, three));
  EXPECT_EQ(det.seenSize, img.size());
  EXPECT_FALSE(det.seenMask);
}

TEST(PatternDetectorRegion, MultipleFormMapsTheFoundPosesOnly) {
  const cv::Mat img = dotImage();
  ScriptedDetector det;
  DetectRoi roi = turnedRegion(30.f);
  std::vector<cv::Vec4f> poses;
  std::vector<float> scores;
  cv::Mat cand;
  EXPECT_EQ(det.detectMultiInRoi(img, roi, &poses, &scores, &cand, 0, 3), 1);
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_NEAR(poses[0][0], kDot.x, 0.5);
  EXPECT_NEAR(poses[0][1], kDot.y, 0.5);
  EXPECT_NE(poses[1][0], poses[0][0]);  // beyond the count: left in region coordinates
  EXPECT_NEAR(cand.at<cv::Vec3f>(0, 0)[0], kDot.x, 0.5);

  // Null poses: only the candidates are mapped.
  cv::Mat cand2;
  EXPECT_EQ(det.detectMultiInRect(img, rectAround(cv::Point2f(200, 150), 120, 90), nullptr, nullptr, &cand2, 0, 3), 1);
  EXPECT_NEAR(cand2.at<cv::Vec3f>(0, 0)[1], kDot.y, 0.5);
}

}  // namespace
