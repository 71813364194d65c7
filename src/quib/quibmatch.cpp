// Wrap-around template matching and cyclic shift.
#include "mrcore.h"

#include <opencv2/imgproc.hpp>

#include "quibmatch.h"

namespace quib_base {

// Appends the start of src to its end along one axis, so that the template can also match across
// the seam. The result then has one score per start position on that axis: a source 360 columns
// wide and a template of 20 give 379 extended columns and 360 scores. The other axis does not wrap
// and gives the usual src - temp + 1 positions.
bool loopMatchTemplate(const cv::Mat& src, const cv::Mat& temp, int direct, cv::Mat& result, int method) {
  if (temp.empty()) return false;
  // The outcome is not used here: a direct other than emLoopMatX goes on into the row branch.
  MR_CHECK(direct == emLoopMatX || direct == emLoopMatY);
  // cv::matchTemplate would throw on any of these; refuse them instead.
  if (!MR_CHECK(src.cols >= temp.cols && src.rows >= temp.rows) || !MR_CHECK(src.type() == temp.type()) ||
      !MR_CHECK(src.depth() == CV_8U || src.depth() == CV_32F) ||
      !MR_CHECK(method >= cv::TM_SQDIFF && method <= cv::TM_CCOEFF_NORMED)) {
    result.release();
    return false;
  }

  cv::Mat extSrc;
  if (direct == emLoopMatX) {
    const int extra = temp.cols - 1;
    if (extra == 0) {
      // A template one column wide cannot cross the seam, so the source's pixels are shared
      // without a copy.
      extSrc = src;
    } else {
      extSrc.create(src.rows, src.cols + extra, src.type());
      src.copyTo(extSrc(cv::Rect(0, 0, src.cols, src.rows)));
      src(cv::Rect(0, 0, extra, src.rows)).copyTo(extSrc(cv::Rect(src.cols, 0, extra, src.rows)));
    }
  } else {
    const int extra = temp.rows - 1;
    if (extra == 0) {
      extSrc = src;
    } else {
      extSrc.create(src.rows + extra, src.cols, src.type());
      src.copyTo(extSrc(cv::Rect(0, 0, src.cols, src.rows)));
      src(cv::Rect(0, 0, src.cols, extra)).copyTo(extSrc(cv::Rect(0, src.rows, src.cols, extra)));
    }
  }
  cv::matchTemplate(extSrc, temp, result, method);
  return true;
}

// Positive shifts move the content right or down, and what leaves one end comes back at the other.
void cyclicShift(const cv::Mat& src, cv::Mat& dst, int direct, int shift) {
  MR_CHECK(direct == emLoopMatX || direct == emLoopMatY);
  const bool alongX = direct == emLoopMatX;
  const int n = alongX ? src.cols : src.rows;
  if (src.empty() || n <= 0) {
    dst.release();
    return;
  }
  // A true modulo: any shift, however negative, lands in 0 .. n-1.
  int s = shift % n;
  // The remainder keeps the sign of shift: with n = 5, a shift of -7 leaves -2 and becomes 3, so
  // column 0 moves to column 3.
  if (s < 0) s += n;
  if (s == 0) {
    src.copyTo(dst);
    return;
  }
  // The pieces are put together in a separate buffer, so dst may be src itself without overwriting
  // pixels still to be moved.
  cv::Mat tmp(src.size(), src.type());
  if (alongX) {
    src(cv::Rect(n - s, 0, s, src.rows)).copyTo(tmp(cv::Rect(0, 0, s, src.rows)));
    src(cv::Rect(0, 0, n - s, src.rows)).copyTo(tmp(cv::Rect(s, 0, n - s, src.rows)));
  } else {
    src(cv::Rect(0, n - s, src.cols, s)).copyTo(tmp(cv::Rect(0, 0, src.cols, s)));
    src(cv::Rect(0, 0, src.cols, n - s)).copyTo(tmp(cv::Rect(0, s, src.cols, n - s)));
  }
  tmp.copyTo(dst);
}

}  // namespace quib_base
