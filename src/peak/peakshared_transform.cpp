// Peak-set transforms: the vector form and the four-lane quad forms.
#include "mrcore.h"

#include "peaktransform.h"

#include "geomangle.h"

// Moves the x and y of each peak through one 2x3 affine matrix and adds the angle to its fourth
// element; the third is copied. The range must not lie inside *transed, because the reserve may
// move the elements and invalidate the iterators.
void peakSetTransform(PeakVector::const_iterator first, PeakVector::const_iterator last,
                      PeakVector* transed, const cv::Point2f& centre, float tx, float ty,
                      float angle, float scale) {
  // An empty range returns before the pointer check, so transed may be null in that case and is
  // otherwise left as it was.
  if (first == last) return;
  if (!MR_CHECK(transed != nullptr)) return;
  MR_CHECK(transed->empty());
  const cv::Matx23f M = GeomUtils::getRotationAffine(centre, angle, scale, tx, ty);
  const float m00 = M(0, 0), m01 = M(0, 1), m02 = M(0, 2);
  const float m10 = M(1, 0), m11 = M(1, 1), m12 = M(1, 2);
  transed->reserve(transed->size() + static_cast<size_t>(last - first));
  for (auto it = first; it != last; ++it) {
    const cv::Vec4f& p = *it;
    // The new angle is not wrapped: 350 plus 20 is stored as 370.
    transed->emplace_back((m00 * p[0] + m01 * p[1]) + m02, (m10 * p[0] + m11 * p[1]) + m12, p[2],
                          p[3] + angle);
  }
}

void peakSetTransform(const PeakVector& peaks, PeakVector* transed, const cv::Point2f& centre,
                      float tx, float ty, float angle, float scale) {
  peakSetTransform(peaks.begin(), peaks.end(), transed, centre, tx, ty, angle, scale);
}

namespace {

// Four-lane counterpart of peakSetTransform: vectors 0, 1 and 2 of a quad hold x, y and angle of
// four points.
template <typename Out>
void quadTransform(const AlignedBuffer<PeakQuad>& quads, AlignedBuffer<Out>* transed,
                   const cv::Point2f& centre, float tx, float ty, float angle, float scale) {
  if (quads.empty()) return;
  if (!MR_CHECK(transed != nullptr)) return;
  MR_CHECK(transed->empty());
  transed->allocate(quads.size());
  const size_t n = transed->size();  // 0 when the allocation failed
  const cv::Matx23f M = GeomUtils::getRotationAffine(centre, angle, scale, tx, ty);
  // Each coefficient is repeated in all four lanes, so one pass of the loop transforms four
  // points.
  const cv::v_float32x4 m00 = cv::v_setall_f32(M(0, 0)), m01 = cv::v_setall_f32(M(0, 1)),
                        m02 = cv::v_setall_f32(M(0, 2)), m10 = cv::v_setall_f32(M(1, 0)),
                        m11 = cv::v_setall_f32(M(1, 1)), m12 = cv::v_setall_f32(M(1, 2)),
                        va = cv::v_setall_f32(angle);
  const PeakQuad* in = quads.data();
  Out* out = transed->data();
  for (size_t i = 0; i < n; ++i) {
    const cv::v_float32x4 x = in[i].get(0), y = in[i].get(1), d = in[i].get(2);
    out[i].set(0, (m00 * x + m01 * y) + m02);
    out[i].set(1, (m10 * x + m11 * y) + m12);
    out[i].set(2, d + va);
    // Only an output as large as CompiQuad has its vector 3 zeroed; for another size the call is
    // not even instantiated. The choice rests on size, not type, so a change to either layout
    // affects it.
    if constexpr (sizeof(Out) == sizeof(CompiQuad)) out[i].set(3, cv::v_setzero_f32());
  }
}

}  // namespace

void peakQuadTransform(const AlignedBuffer<PeakQuad>& quads, AlignedBuffer<PeakQuad>* transed,
                       const cv::Point2f& centre, float tx, float ty, float angle, float scale) {
  quadTransform(quads, transed, centre, tx, ty, angle, scale);
}

void peakQuadTransform(const AlignedBuffer<PeakQuad>& quads, AlignedBuffer<CompiQuad>* transed,
                       const cv::Point2f& centre, float tx, float ty, float angle, float scale) {
  quadTransform(quads, transed, centre, tx, ty, angle, scale);
}
