// Contour areas over trees of the legacy sequence interface.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "quibblob.h"
#include "reportcapture.h"

using namespace quib_base::quib_blob;

namespace {

// White frame 20..179 with a black hole 50..149 holding a white square
// 80..119, plus a separate white square 185..194 at the bottom right and a
// disc at the right edge.
cv::Mat nestedSquares() {
  cv::Mat img = cv::Mat::zeros(200, 200, CV_8UC1);
  img(cv::Rect(20, 20, 160, 160)).setTo(255);
  img(cv::Rect(50, 50, 100, 100)).setTo(0);
  img(cv::Rect(80, 80, 40, 40)).setTo(255);
  img(cv::Rect(185, 185, 10, 10)).setTo(255);
  cv::circle(img, cv::Point(190, 100), 8, cv::Scalar(255), cv::FILLED);
  return img;
}

struct Storage {
  CvMemStorage* s = cvCreateMemStorage(0);
  ~Storage() { cvReleaseMemStorage(&s); }
};

// Contour tree of the legacy interface, found on a copy of img.
CvSeq* findTree(const cv::Mat& img, CvMemStorage* storage, int method) {
  cv::Mat work = img.clone();
  CvMat header = cvMat(work);
  CvSeq* first = nullptr;
  cvFindContours(&header, storage, &first, sizeof(CvContour), cv::RETR_CCOMP, method);
  return first;
}

// The contours in the order of the tree iterator, down to maxLevel.
std::vector<CvSeq*> visitOrder(CvSeq* first, int maxLevel) {
  std::vector<CvSeq*> order;
  CvTreeNodeIterator it;
  cvInitTreeNodeIterator(&it, first, maxLevel);
  while (CvSeq* c = static_cast<CvSeq*>(cvNextTreeNode(&it))) order.push_back(c);
  return order;
}

// Closed polyline of 32-bit points made by hand.
CvSeq* polyline(CvMemStorage* storage, const std::vector<cv::Point>& pts) {
  CvSeq* seq = cvCreateSeq(CV_SEQ_POLYGON, sizeof(CvContour), sizeof(CvPoint), storage);
  for (const cv::Point& p : pts) {
    CvPoint q = cvPoint(p.x, p.y);
    cvSeqPush(seq, &q);
  }
  return seq;
}

// Closed chain with the given origin and codes.
CvSeq* chain(CvMemStorage* storage, cv::Point origin, const std::vector<std::pair<int, int>>& runs) {
  CvSeq* seq = cvCreateSeq(CV_SEQ_ELTYPE_CODE | CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED, sizeof(CvChain),
                           sizeof(char), storage);
  reinterpret_cast<CvChain*>(seq)->origin = cvPoint(origin.x, origin.y);
  for (const auto& run : runs)
    for (int k = 0; k < run.second; ++k) {
      char code = static_cast<char>(run.first);
      cvSeqPush(seq, &code);
    }
  return seq;
}

}  // namespace

TEST(QuibContourTree, PolylineAreasEqualPointListAreas) {
  const cv::Mat img = nestedSquares();
  Storage storage;
  CvSeq* first = findTree(img, storage.s, cv::CHAIN_APPROX_NONE);
  ASSERT_NE(first, nullptr);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(img.clone(), contours, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);

  const std::vector<CvSeq*> order = visitOrder(first, 2);
  ASSERT_EQ(order.size(), contours.size());
  const std::vector<int> areas = cvProcessContours(img.size(), first, 2);
  ASSERT_EQ(areas.size(), order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const CvRect box = cvBoundingRect(order[k], 1);
    const std::vector<cv::Point>* match = nullptr;
    for (const auto& c : contours)
      if (cv::boundingRect(c) == cv::Rect(box.x, box.y, box.width, box.height)) match = &c;
    ASSERT_NE(match, nullptr) << k;
    EXPECT_EQ(areas[k], getArea(img.size(), *match)) << k;
    EXPECT_GT(areas[k], 3) << k;
  }
}

TEST(QuibContourTree, ChainCodedAreasWithinThePerimeter) {
  const cv::Mat img = nestedSquares();
  Storage storage;
  CvSeq* chains = findTree(img, storage.s, CV_CHAIN_CODE);
  CvSeq* lines = findTree(img, storage.s, cv::CHAIN_APPROX_NONE);
  const std::vector<CvSeq*> chainOrder = visitOrder(chains, 2);
  const std::vector<CvSeq*> lineOrder = visitOrder(lines, 2);
  ASSERT_EQ(chainOrder.size(), lineOrder.size());
  const std::vector<int> chainAreas = cvProcessContours(img.size(), chains, 2);
  const std::vector<int> lineAreas = cvProcessContours(img.size(), lines, 2);
  ASSERT_EQ(chainAreas.size(), lineAreas.size());
  for (size_t k = 0; k < chainAreas.size(); ++k) {
    // Both searches run the same scan: the k-th chain and polyline are one contour.
    ASSERT_TRUE(CV_IS_SEQ_CHAIN_CONTOUR(chainOrder[k]));
    EXPECT_EQ(lineOrder[k]->total, chainOrder[k]->total) << k;
    EXPECT_LE(std::abs(chainAreas[k] - lineAreas[k]), lineOrder[k]->total) << k;
  }
}

TEST(QuibContourTree, HandMadeChains) {
  Storage storage;
  struct Case {
    const char* name;
    cv::Point origin;
    std::vector<std::pair<int, int>> runs;
    int area;
  };
  const Case cases[] = {
      // Starting mid-side, every corner is a change of code: the square.
      {"square from mid-side", {5, 0}, {{0, 5}, {6, 10}, {4, 10}, {2, 10}, {0, 5}}, 110},
      // Starting at a corner, the origin is a change from the last code to
      // the first: still the square, not a three-point list.
      {"square from a corner", {0, 0}, {{0, 10}, {6, 10}, {4, 10}, {2, 10}}, 110},
      {"triangle from a corner", {0, 0}, {{0, 10}, {5, 10}, {2, 10}}, 2},
      {"diamond", {5, 5}, {{5, 5}, {7, 10}, {1, 10}, {3, 10}, {5, 5}}, 220},
      {"no code", {3, 3}, {}, 1},
  };
  for (const Case& c : cases) {
    ReportCapture reports;
    const std::vector<int> areas = cvProcessContours({100, 100}, chain(storage.s, c.origin, c.runs), 0);
    ASSERT_EQ(areas.size(), 1u) << c.name;
    EXPECT_EQ(areas[0], c.area) << c.name;
    EXPECT_TRUE(reports.empty()) << c.name;
  }
}

TEST(QuibContourTree, PolylinesAndOtherKinds) {
  Storage storage;
  // A closed polyline holds its first point twice: two points give three.
  EXPECT_EQ(cvProcessContours({100, 100}, polyline(storage.s, {{0, 0}, {10, 10}}), 0), std::vector<int>{2});
  EXPECT_EQ(cvProcessContours({100, 100}, polyline(storage.s, {{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 0),
            std::vector<int>{110});
  // An open polyline of three points is read as three.
  CvSeq* open = polyline(storage.s, {{0, 0}, {10, 0}, {10, 10}});
  open->flags &= ~CV_SEQ_FLAG_CLOSED;
  EXPECT_EQ(cvProcessContours({100, 100}, open, 0), std::vector<int>{2});
  // An empty polyline and an open chain contribute no points.
  EXPECT_EQ(cvProcessContours({100, 100}, polyline(storage.s, {}), 0), std::vector<int>{1});
  CvSeq* openChain = chain(storage.s, {5, 0}, {{0, 5}, {6, 10}, {4, 10}, {2, 10}, {0, 5}});
  openChain->flags &= ~CV_SEQ_FLAG_CLOSED;
  EXPECT_EQ(cvProcessContours({100, 100}, openChain, 0), std::vector<int>{1});
  EXPECT_TRUE(cvProcessContours({100, 100}, nullptr, 3).empty());
}

TEST(QuibContourTree, LevelsAndTheDetachedSuccessor) {
  const cv::Mat img = nestedSquares();
  Storage storage;
  CvSeq* first = findTree(img, storage.s, cv::CHAIN_APPROX_NONE);
  ASSERT_NE(first->h_next, nullptr);
  CvSeq* const successor = first->h_next;
  const std::vector<int> all = cvProcessContours(img.size(), first, 2);

  EXPECT_EQ(cvProcessContours(img.size(), first, 0).size(), 1u);
  EXPECT_EQ(cvProcessContours(img.size(), first, 1).size(), visitOrder(first, 1).size());
  EXPECT_EQ(cvProcessContours(img.size(), first, INT_MAX), all);

  // A negative level visits the first contour's own subtree, 1 - level deep.
  size_t subtree = 1;
  for (CvSeq* c = first->v_next; c != nullptr; c = c->h_next) ++subtree;
  for (int level : {-1, -5, INT_MIN}) {
    const std::vector<int> own = cvProcessContours(img.size(), first, level);
    EXPECT_EQ(own.size(), subtree) << level;
    EXPECT_EQ(own.front(), all.front()) << level;
    EXPECT_EQ(first->h_next, successor) << level;
  }
}

TEST(QuibContourTree, BadElementsAreReportedOrRaised) {
  Storage storage;
  {
    // 32-bit pairs declared but 12-byte elements: reported, no points.
    CvSeq* seq = cvCreateSeq(CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED, sizeof(CvContour), 12, storage.s);
    const int elem[3] = {1, 2, 3};
    for (int k = 0; k < 5; ++k) cvSeqPush(seq, elem);
    seq->flags = (seq->flags & ~CV_SEQ_ELTYPE_MASK) | CV_32SC2;
    ReportCapture reports;
    EXPECT_EQ(cvProcessContours({100, 100}, seq, 0), std::vector<int>{1});
    EXPECT_TRUE(reports.contains("(reader).seq->elem_size == sizeof(pt1)"));
  }
  {
    // A chain code beyond 7: reported, no points.
    ReportCapture reports;
    CvSeq* seq = chain(storage.s, {5, 0}, {{0, 5}, {6, 10}, {9, 1}, {4, 10}, {2, 10}, {0, 5}});
    EXPECT_EQ(cvProcessContours({100, 100}, seq, 0), std::vector<int>{1});
    EXPECT_TRUE(reports.contains("(code & ~7) == 0"));
  }
  {
    // Float points raise the element-type error; the detached successor is
    // restored all the same.
    CvSeq* floats = cvCreateSeq(CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED | CV_32FC2, sizeof(CvContour),
                                sizeof(CvPoint2D32f), storage.s);
    for (int k = 0; k < 4; ++k) {
      CvPoint2D32f p = cvPoint2D32f(k, k * k);
      cvSeqPush(floats, &p);
    }
    CvSeq* next = polyline(storage.s, {{0, 0}, {10, 0}, {10, 10}, {0, 10}});
    floats->h_next = next;
    try {
      cvProcessContours({100, 100}, floats, -1);
      ADD_FAILURE() << "no error raised";
    } catch (const cv::Exception& e) {
      EXPECT_NE(e.err.find("elem_type == (((4) & ((1 << 3) - 1)) + (((2)-1) << 3))"), std::string::npos);
    }
    EXPECT_EQ(floats->h_next, next);
  }
}
