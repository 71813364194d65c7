// Shared smoothing of refinement crops: one smoothed layer per kernel, filled
// in four-pixel blocks as crops ask for them.
#include "mrcore.h"

#include "peakpattern_cropsmooth.h"
#include "peakpattern_viewblur.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Up to this half width, the library smooths the last width % 4 pixels of
// a row in integer arithmetic and the others in float arithmetic, which can
// round them one grey level apart; wider kernels are smoothed alike.
constexpr int kSmallHalf = 4;

// The last `tail` columns of crop r (image pixels; padded holds the image
// from (half, half) on) as the library's integer arithmetic gives them: the
// kernel in 8 fraction bits per pass, rounded once at the end.
void smoothTail(const cv::Mat& padded, int half, const cv::Rect& r, int tail, cv::Mat& dst) {
  cv::Mat g, gi;
  g = cv::getGaussianKernel(2 * half + 1, 0, CV_32F);
  g.convertTo(gi, CV_32S, 256);
  const int* k = gi.ptr<int>();
  const int n = 2 * half + 1;
  const int x0 = r.x + r.width - tail;
  // Row sums of the tail columns over the rows the column sums read:
  // padded(r.y + j, x0 + c + i) is image pixel (x0 + c + i - half, r.y + j - half).
  std::vector<int> rowSums(static_cast<size_t>(r.height + 2 * half) * static_cast<size_t>(tail));
  for (int j = 0; j < r.height + 2 * half; ++j) {
    const uchar* row = padded.ptr<uchar>(r.y + j) + x0;
    for (int c = 0; c < tail; ++c) {
      int sum = 0;
      for (int i = 0; i < n; ++i) sum += k[i] * row[c + i];
      rowSums[static_cast<size_t>(j) * static_cast<size_t>(tail) + static_cast<size_t>(c)] = sum;
    }
  }
  for (int y = 0; y < r.height; ++y) {
    uchar* out = dst.ptr<uchar>(y) + (r.width - tail);
    for (int c = 0; c < tail; ++c) {
      const int* column = rowSums.data() + static_cast<size_t>(y) * static_cast<size_t>(tail) + static_cast<size_t>(c);
      int sum = 0;
      for (int j = 0; j < n; ++j) sum += k[j] * column[static_cast<size_t>(j) * static_cast<size_t>(tail)];
      out[c] = cv::saturate_cast<uchar>((sum + (1 << 15)) >> 16);
    }
  }
}

// A copy of m made row by row: rows of a crop's width copy in a few vector
// moves, where one copy of a whole crop would go byte by byte.
cv::Mat copyOf(const cv::Mat& m) {
  cv::Mat out(m.size(), m.type());
  const size_t bytes = static_cast<size_t>(m.cols) * m.elemSize();
  for (int y = 0; y < m.rows; ++y) std::memcpy(out.ptr(y), m.ptr(y), bytes);
  return out;
}

long long areaOf(const cv::Rect& r) { return static_cast<long long>(r.width) * r.height; }

// Rough instruction cost of the library smoothing a w x h view with a
// kernel of half width `half`: a call, its rows and its pixels.
double blurCost(int w, int h, int half) {
  return 30000.0 + (800.0 + 40.0 * half) * (h + 2 * half) + 2.5 * half * w * static_cast<double>(h);
}

// The blocks of r (four-pixel blocks aligned to the image) whose marks are
// clear, as rectangles: runs of blocks, rows with the same runs taken
// together, or one box around them all where that is cheaper to smooth
// (its smoothed blocks come out the same). The mark of row y, block b is
// marks[(y - row0) * stride + b - block0].
std::vector<cv::Rect> clearPieces(const cv::Rect& r, const unsigned char* marks, size_t stride, int row0,
                                  int block0, int half) {
  const int b0 = r.x / 4, b1 = (r.x + r.width + 3) / 4;
  std::vector<cv::Rect> out;
  std::vector<std::pair<int, int>> open, runs;
  int openFrom = r.y;
  auto close = [&](int y) {
    for (const auto& p : open) out.emplace_back(4 * p.first, openFrom, 4 * (p.second - p.first), y - openFrom);
  };
  for (int y = r.y; y < r.y + r.height; ++y) {
    const unsigned char* d = marks + static_cast<size_t>(y - row0) * stride - block0;
    // A row marked as the one above has its runs.
    if (y > r.y && std::memcmp(d + b0, d - stride + b0, static_cast<size_t>(b1 - b0)) == 0) continue;
    runs.clear();
    for (int b = b0; b < b1;) {
      while (b < b1 && d[b]) ++b;
      const int s = b;
      while (b < b1 && !d[b]) ++b;
      if (b > s) runs.emplace_back(s, b);
    }
    if (runs != open) {
      close(y);
      open.swap(runs);
      openFrom = y;
    }
  }
  close(r.y + r.height);
  if (out.size() > 1) {
    cv::Rect box = out[0];
    double apart = 0;
    for (const cv::Rect& m : out) {
      box |= m;
      apart += blurCost(m.width, m.height, half);
    }
    if (blurCost(box.width, box.height, half) < apart) out.assign(1, box);
  }
  return out;
}

// The whole blocks of a crop m smoothed on its own view that hold the
// shared values: those before its last width % 4 columns, which may come
// out of the other arithmetic. Empty when there are none.
cv::Rect bodyBlocks(const cv::Rect& m) {
  const int b0 = (m.x + 3) / 4, b1 = (m.x + m.width - m.width % 4) / 4;
  return b1 > b0 ? cv::Rect(4 * b0, m.y, 4 * (b1 - b0), m.height) : cv::Rect();
}

}  // namespace

struct CropSmoother::Layer {
  int half = 0;
  // Crops smoothed on their own views, kept until the smoothing their
  // overlaps would have saved pays for the shared layer: a search whose
  // crops lie apart pays a copy of each and nothing more.
  std::vector<std::pair<cv::Rect, cv::Mat>> kept;
  long long keptArea = 0;
  double saved = 0;  // smoothing (blurCost) the kept crops' overlaps would have saved
  // Made then: the image with `half` pixels around it (the parent's where
  // it has them, reflected beyond), its width padded to whole blocks; the
  // smoothed pixels, whole blocks wide; per row and block, whether the
  // block is smoothed.
  cv::Mat padded;
  cv::Mat canvas;
  std::unique_ptr<unsigned char[]> done;
  int blocks = 0;

  explicit Layer(int h) : half(h) {}

  bool shared() const { return !canvas.empty(); }

  // Counts what the kept crops would save crop r; true once that adds up
  // to the cost of the shared layer.
  bool worthSharing(const cv::Rect& r, const cv::Mat& img) {
    // Nothing kept overlaps it: nothing to save.
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& k) { return !(bodyBlocks(k.first) & r).empty(); }))
      return false;
    const int b0 = r.x / 4, b1 = (r.x + r.width + 3) / 4;
    const size_t stride = static_cast<size_t>(b1 - b0);
    std::vector<unsigned char> marks(static_cast<size_t>(r.height) * stride, 0);
    for (const auto& k : kept) {
      const cv::Rect on = bodyBlocks(k.first) & cv::Rect(4 * b0, r.y, 4 * (b1 - b0), r.height);
      for (int y = on.y; y < on.y + on.height; ++y)
        std::memset(marks.data() + static_cast<size_t>(y - r.y) * stride + (on.x / 4 - b0), 1,
                    static_cast<size_t>(on.width / 4));
    }
    double rest = 0;
    for (const cv::Rect& m : clearPieces(r, marks.data(), stride, r.y, b0, half))
      rest += blurCost(m.width, m.height, half);
    saved += std::max(0.0, blurCost(r.width, r.height, half) - rest);
    // A copy of the padded image and of the kept crops.
    const double layerCost = 20000.0 + 0.3 * (img.cols + 2.0 * half + 3) * (img.rows + 2.0 * half) +
                             0.3 * static_cast<double>(keptArea);
    return saved >= layerCost;
  }

  void share(const cv::Mat& img) {
    const int wide = (img.cols + 3) / 4 * 4;
    cv::copyMakeBorder(img, padded, half, half, half, half + wide - img.cols, cv::BORDER_REFLECT_101);
    canvas.create(img.rows, wide, CV_8UC1);
    blocks = wide / 4;
    const size_t marks = static_cast<size_t>(img.rows) * static_cast<size_t>(blocks);
    done.reset(new unsigned char[marks]);
    std::memset(done.get(), 0, marks);
    for (const auto& k : kept) put(k.first, k.second);
    kept.clear();
    keptArea = 0;
  }

  // The blocks of r not smoothed yet, as rectangles (clearPieces).
  std::vector<cv::Rect> missing(const cv::Rect& r) const {
    return clearPieces(r, done.get(), static_cast<size_t>(blocks), 0, 0, half);
  }

  // Keeps the body blocks of m (smoothed into s).
  void put(const cv::Rect& m, const cv::Mat& s) {
    const cv::Rect body = bodyBlocks(m);
    if (body.empty()) return;
    s(body - m.tl()).copyTo(canvas(body));
    for (int y = body.y; y < body.y + body.height; ++y)
      std::memset(done.get() + static_cast<size_t>(y) * static_cast<size_t>(blocks) + body.x / 4, 1,
                  static_cast<size_t>(body.width / 4));
  }
};

CropSmoother::CropSmoother(const cv::Mat& img) : img_(img) {}

CropSmoother::~CropSmoother() = default;

bool CropSmoother::smooth(const cv::Rect& r, int smoothHalf, cv::Mat& dst) {
  if (img_.empty() || img_.dims != 2 || img_.type() != CV_8UC1 || smoothHalf < 1 || r.width <= 0 ||
      r.height <= 0 || (r & cv::Rect(0, 0, img_.cols, img_.rows)) != r)
    return false;
  // All of an image that is no view: the library smooths it another way.
  if (!img_.isSubmatrix() && r == cv::Rect(0, 0, img_.cols, img_.rows)) return false;
  const cv::Size ksize(2 * smoothHalf + 1, 2 * smoothHalf + 1);
  Layer* layer = nullptr;
  bool shared = false;
  cv::Mat padded;
  std::vector<cv::Rect> missing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Layer>& slot = layers_[smoothHalf];
    if (!slot) slot = std::make_unique<Layer>(smoothHalf);
    layer = slot.get();
    if (!layer->shared() && layer->worthSharing(r, img_)) layer->share(img_);
    shared = layer->shared();
    if (shared) {
      padded = layer->padded;
      missing = layer->missing(r);
    }
  }
  if (!shared) {
    // Before the shared layer pays: the crop's own view, kept for the
    // crops after it.
    const cv::Mat view = img_(r);
    if (!blurViewAsLibrary(view, smoothHalf, dst)) cv::GaussianBlur(view, dst, ksize, 0, 0, cv::BORDER_REFLECT_101);
    std::lock_guard<std::mutex> lock(mutex_);
    smoothedArea_ += areaOf(r);
    if (layer->shared()) {
      layer->put(r, dst);
    } else if (layer->keptArea < 4 * areaOf(cv::Rect(0, 0, img_.cols, img_.rows))) {
      layer->kept.emplace_back(r, copyOf(dst));
      layer->keptArea += areaOf(r);
    }
    return true;
  }
  // Smoothed outside the lock; another crop may smooth the same blocks
  // meanwhile, to the same values.
  std::vector<cv::Mat> parts(missing.size());
  const cv::Point inPadded(smoothHalf, smoothHalf);
  for (size_t i = 0; i < missing.size(); ++i) {
    const cv::Mat view = padded(missing[i] + inPadded);
    if (!blurViewAsLibrary(view, smoothHalf, parts[i]))
      cv::GaussianBlur(view, parts[i], ksize, 0, 0, cv::BORDER_REFLECT_101);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < missing.size(); ++i) {
      layer->put(missing[i], parts[i]);
      smoothedArea_ += areaOf(missing[i]);
    }
    layer->canvas(r).copyTo(dst);
  }
  const int tail = r.width % 4;
  if (tail > 0 && smoothHalf <= kSmallHalf) smoothTail(padded, smoothHalf, r, tail, dst);
  return true;
}

long long CropSmoother::smoothedArea() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return smoothedArea_;
}
