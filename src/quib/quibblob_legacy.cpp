// Contour pixel areas over a contour tree of OpenCV's legacy sequence
// interface. This is the only source that includes OpenCV's C headers.
#include "mrcore.h"

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>
#include <opencv2/imgproc/types_c.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "quibblob.h"

namespace quib_base {
namespace quib_blob {

namespace {

// Chain-code steps 0 .. 7: counter-clockwise from +x as the image is seen.
const int kCodeDeltas[8][2] = {{1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}};

// Restores the first contour's successor however the walk ends.
class SuccessorRestore {
 public:
  SuccessorRestore(CvSeq* first, CvSeq* next) : first_(first), next_(next) {}
  ~SuccessorRestore() {
    if (first_ != nullptr && next_ != nullptr) first_->h_next = next_;
  }
  SuccessorRestore(const SuccessorRestore&) = delete;
  SuccessorRestore& operator=(const SuccessorRestore&) = delete;

 private:
  CvSeq* first_;
  CvSeq* next_;
};

// Points of a chain-coded contour: the origin moved along the codes, a point
// taken each time the code changes, around the closed chain. False (points dropped) on an element size
// or code the chain cannot hold.
bool chainPoints(CvSeq* contour, std::vector<cv::Point>& pts) {
  CvSeqReader reader;
  char code = 0;
  reader.seq = contour;
  if (!MR_CHECK((reader).seq->elem_size == sizeof(code))) return false;
  const int count = contour->total;
  if (count <= 0) return true;
  cvStartReadSeq(contour, &reader, 0);
  if (reader.ptr == nullptr) return true;
  const CvPoint origin = reinterpret_cast<CvChain*>(contour)->origin;
  cv::Point pt(origin.x, origin.y);
  // The chain is closed: the code before the first is the last one, so the
  // origin is taken when it is a corner (a rectangle keeps all four).
  const schar* last = reinterpret_cast<const schar*>(cvGetSeqElem(contour, count - 1));
  char prevCode = last != nullptr ? static_cast<char>(*last) : static_cast<char>(reader.ptr[0]);
  for (int i = 0; i < count; ++i) {
    CV_READ_SEQ_ELEM(code, reader);
    if (!MR_CHECK((code & ~7) == 0)) {
      pts.clear();
      return false;
    }
    if (code != prevCode) {
      prevCode = code;
      pts.push_back(pt);
    }
    pt.x += kCodeDeltas[static_cast<int>(code)][0];
    pt.y += kCodeDeltas[static_cast<int>(code)][1];
  }
  return true;
}

// Points of a polyline contour of 32-bit integer pairs; a closed one ends
// with its first point again. False (no points) on a wrong element size.
bool polylinePoints(CvSeq* contour, std::vector<cv::Point>& pts) {
  const int elem_type = CV_MAT_TYPE(contour->flags);
  if (elem_type != CV_32SC2)
    cv::error(cv::Error::StsAssert, "elem_type == (((4) & ((1 << 3) - 1)) + (((2)-1) << 3))",
              "cvProcessContours", __FILE__, __LINE__);
  CvSeqReader reader;
  CvPoint pt1, pt2;
  reader.seq = contour;
  if (!MR_CHECK((reader).seq->elem_size == sizeof(pt1))) return false;
  if (contour->total <= 0) return true;
  cvStartReadSeq(contour, &reader, 0);
  if (reader.ptr == nullptr) return true;
  // An open polyline stops at its last point; the reader wraps around, so a
  // closed one reads its first point once more.
  const int count = contour->total - (CV_IS_SEQ_CLOSED(contour) ? 0 : 1);
  CV_READ_SEQ_ELEM(pt1, reader);
  pts.emplace_back(pt1.x, pt1.y);
  for (int i = 0; i < count; ++i) {
    CV_READ_SEQ_ELEM(pt2, reader);
    pts.emplace_back(pt2.x, pt2.y);
  }
  return true;
}

}  // namespace

std::vector<int> cvProcessContours(cv::Size size, CvSeq* contour, int maxLevel) {
  std::vector<int> areas;
  if (contour == nullptr) return areas;

  maxLevel = std::max(maxLevel, INT_MIN + 2);
  maxLevel = std::min(maxLevel, INT_MAX - 1);
  CvSeq* first = contour;
  CvSeq* successor = nullptr;
  if (maxLevel < 0) {
    successor = first->h_next;
    first->h_next = nullptr;
    maxLevel = 1 - maxLevel;
  }
  const SuccessorRestore restore(first, successor);

  CvTreeNodeIterator iterator;
  cvInitTreeNodeIterator(&iterator, first, maxLevel);
  std::vector<cv::Point> pts;
  std::vector<PolyEdge> edges;
  while (CvSeq* c = static_cast<CvSeq*>(cvNextTreeNode(&iterator))) {
    pts.clear();
    if (CV_IS_SEQ_CHAIN_CONTOUR(c))
      chainPoints(c, pts);
    else if (CV_IS_SEQ_POLYLINE(c))
      polylinePoints(c, pts);

    if (pts.size() > static_cast<size_t>(INT_MAX)) pts.clear();
    collectPolyEdges(pts.data(), static_cast<int>(pts.size()), edges);
    if (pts.size() <= 2)
      areas.push_back(1);
    else if (pts.size() == 3)
      areas.push_back(2);
    else
      areas.push_back(countFilledPixels(size, edges));
    edges.clear();
  }
  return areas;
}

}  // namespace quib_blob
}  // namespace quib_base
