// Four-lane routines against scalar references, and the aligned buffer.
#include "simdquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include "cvutils.h"
#include "reportcapture.h"

namespace {

// Lane k of the vector becomes element k of the result, so one == compares all four lanes and a
// failure prints every value. v_store takes unaligned addresses, which the vector's heap storage
// may be.
std::vector<float> lanes(const cv::v_float32x4& v) {
  std::vector<float> out(4);
  cv::v_store(out.data(), v);
  return out;
}

// Copying the bytes reads the representation without breaking the aliasing rules. Comparing
// patterns is stricter than comparing floats: 0 and -0 are equal as floats but differ here.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(CubicInterp4, MatchesCatmullRomAndItsFixedPoints) {
  // The fraction runs from the second sample to the third, so samples 0, 1, 2, 3 at 0.5 give 1.5.
  // The caller supplies the powers in the order cube, square, fraction.
  const cv::v_float32x4 t = cv::v_setall_f32(0.5f);
  EXPECT_EQ(lanes(cubicInterp4(cv::v_setall_f32(0), cv::v_setall_f32(1), cv::v_setall_f32(2), cv::v_setall_f32(3),
                               t * t * t, t * t, t))[0],
            1.5f);
  // Constant samples give the constant; t = 0 gives s1 exactly.
  const cv::v_float32x4 five = cv::v_setall_f32(5), tt(0.f, 0.3f, 0.7f, 1.f);
  for (float v : lanes(cubicInterp4(five, five, five, five, tt * tt * tt, tt * tt, tt))) EXPECT_FLOAT_EQ(v, 5.f);
  const cv::v_float32x4 z = cv::v_setzero_f32();
  EXPECT_EQ(lanes(cubicInterp4(cv::v_float32x4(9, 8, 7, 6), cv::v_float32x4(1.25f, -3.5f, 1e4f, 0.1f),
                               cv::v_float32x4(4, 5, 6, 7), cv::v_float32x4(-1, -2, -3, -4), z, z, z)),
            (std::vector<float>{1.25f, -3.5f, 1e4f, 0.1f}));

  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-3000.f, 3000.f), frac(0.f, 1.f);
  for (int i = 0; i < 500; ++i) {
    float s[4][4], tv[4];
    for (auto& row : s)
      for (float& v : row) v = val(rng);
    for (float& v : tv) v = frac(rng);
    cv::v_float32x4 sv[4];
    for (int k = 0; k < 4; ++k) sv[k] = cv::v_float32x4(s[k][0], s[k][1], s[k][2], s[k][3]);
    const cv::v_float32x4 tl(tv[0], tv[1], tv[2], tv[3]);
    const std::vector<float> got = lanes(cubicInterp4(sv[0], sv[1], sv[2], sv[3], tl * tl * tl, tl * tl, tl));
    for (int l = 0; l < 4; ++l) {
      const double t1 = tv[l];
      // The powers are formed in double here but in float for the lanes, so the two results may
      // differ by rounding and are not compared for equality.
      const float ref = cubicInterp(s[0][l], s[1][l], s[2][l], s[3][l], t1 * t1 * t1, t1 * t1, t1);
      // The tolerance is 1e-3 absolute for references up to 1 in size and relative above that: a
      // reference of 2000 may be off by 2.
      EXPECT_NEAR(got[l], ref, 1e-3 * std::max(1.f, std::fabs(ref)));
    }
  }
}

// The upper bound hi is exclusive, so full-range maps pass 32768 to include 32767.
cv::Mat randomS16(int rows, int cols, int lo, int hi, unsigned seed) {
  cv::Mat m(rows, cols, CV_16SC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// Four positions whose bicubic neighbourhoods lie inside m.
void samplePoints(const cv::Mat& m, std::mt19937& rng, float xs[4], float ys[4]) {
  // A bicubic sample at x reads columns floor(x) - 1 to floor(x) + 2. With 31 columns x stays at
  // or below 28.999, whose floor 28 reads columns 27 to 30, the last one. The lower bound 1 keeps
  // the first column read at 0. Rows follow the same rule.
  std::uniform_real_distribution<float> ux(1.f, m.cols - 2.001f), uy(1.f, m.rows - 2.001f);
  for (int k = 0; k < 4; ++k) xs[k] = ux(rng), ys[k] = uy(rng);
}

TEST(BicubicSampleS16, MatchesScalarSamplerAndPixels) {
  const cv::Mat img = randomS16(23, 31, -32768, 32768, 3);
  // The view shares its parent's reference-counted buffer, so the pixels outlive the temporary
  // parent. Its rows lie 120 bytes apart while only 74 bytes of each belong to it; a sampler that
  // took the width for the stride would read wrong pixels.
  const cv::Mat view = randomS16(40, 60, -2000, 2000, 4)(cv::Rect(5, 3, 37, 29));  // row step != cols
  for (const cv::Mat& m : {img, view}) {
    const cv::v_int64x2 base = broadcastData(m);
    const cv::v_int32x4 step = broadcastStep(m);
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
      float xs[4], ys[4];
      samplePoints(m, rng, xs, ys);
      const std::vector<float> got = lanes(bicubicSampleS16(base, step, cv::v_float32x4(xs[0], xs[1], xs[2], xs[3]),
                                                            cv::v_float32x4(ys[0], ys[1], ys[2], ys[3])));
      for (int k = 0; k < 4; ++k) {
        float ref, unused;
        // The scalar sampler reads two maps at once; the same map goes in twice and the second
        // result is dropped.
        bicubicSample2(m, m, xs[k], ys[k], ref, unused);
        EXPECT_NEAR(got[k], ref, 1e-3 * std::max(1.f, std::fabs(ref))) << xs[k] << "," << ys[k];
      }
    }
    // Integer positions give the pixels themselves.
    const std::vector<float> px = lanes(
        bicubicSampleS16(base, step, cv::v_float32x4(1, 2, 7, 20), cv::v_float32x4(1, 5, 3, m.rows - 3.f)));
    // The fractions are zero here, so equality is exact. The points also touch both limits: (1, 1)
    // reads from row and column 0, and y = rows - 3 reads down to the last row.
    EXPECT_EQ(px[0], m.at<short>(1, 1));
    EXPECT_EQ(px[1], m.at<short>(5, 2));
    EXPECT_EQ(px[2], m.at<short>(3, 7));
    EXPECT_EQ(px[3], m.at<short>(m.rows - 3, 20));
  }
  // Between two pixels of a linear ramp: their mean.
  cv::Mat ramp(8, 8, CV_16SC1);
  // A cubic through evenly spaced samples reproduces a straight line, so each expected value is 10
  // x + 3 y.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) ramp.at<short>(r, c) = static_cast<short>(10 * c + 3 * r);
  const std::vector<float> mid = lanes(bicubicSampleS16(broadcastData(ramp), broadcastStep(ramp),
                                                        cv::v_float32x4(2.5f, 3.5f, 4.5f, 3.f),
                                                        cv::v_float32x4(3.f, 2.f, 4.f, 2.5f)));
  // x = 2.5, y = 3 gives 25 + 9 = 34; the last lane takes the half step in y instead: 30 + 7.5 =
  // 37.5.
  EXPECT_FLOAT_EQ(mid[0], 34.f);
  EXPECT_FLOAT_EQ(mid[1], 41.f);
  EXPECT_FLOAT_EQ(mid[2], 57.f);
  EXPECT_FLOAT_EQ(mid[3], 37.5f);
}

// The pair sampler gives each map's samples bit for bit as the one-map
// sampler: whole maps and views into larger buffers, full-range values.
TEST(BicubicSamplePairS16, GivesEachMapsSamplesBitForBit) {
  const cv::Mat a = randomS16(23, 31, -32768, 32768, 5), b = randomS16(23, 31, -32768, 32768, 6);
  const cv::Mat va = randomS16(40, 60, -2000, 2000, 7)(cv::Rect(5, 3, 37, 29));
  const cv::Mat vb = randomS16(40, 60, -12000, 12000, 8)(cv::Rect(9, 1, 37, 29));
  for (const auto& [x, y] : {std::make_pair(a, b), std::make_pair(va, vb)}) {
    // The pair sampler takes a single step vector for both maps, so their row strides must agree.
    // Both views come from parents 60 columns wide.
    ASSERT_EQ(x.step[0], y.step[0]);
    const cv::v_int32x4 step = broadcastStep(x);
    std::mt19937 rng(12);
    for (int i = 0; i < 300; ++i) {
      float xs[4], ys[4];
      samplePoints(x, rng, xs, ys);
      const cv::v_float32x4 px(xs[0], xs[1], xs[2], xs[3]), py(ys[0], ys[1], ys[2], ys[3]);
      cv::v_float32x4 sa, sb;
      bicubicSamplePairS16(broadcastData(x), broadcastData(y), step, px, py, sa, sb);
      const std::vector<float> ga = lanes(sa), gb = lanes(sb);
      // The one-map sampler is the reference, and it is itself held to the scalar one in the test
      // above. Exact agreement here therefore carries that accuracy over to the pair sampler.
      const std::vector<float> ra = lanes(bicubicSampleS16(broadcastData(x), step, px, py));
      const std::vector<float> rb = lanes(bicubicSampleS16(broadcastData(y), step, px, py));
      for (int k = 0; k < 4; ++k) {
        // memcmp also tells 0 from -0, which a float comparison would let pass.
        EXPECT_EQ(std::memcmp(&ga[k], &ra[k], sizeof(float)), 0) << xs[k] << "," << ys[k];
        EXPECT_EQ(std::memcmp(&gb[k], &rb[k], sizeof(float)), 0) << xs[k] << "," << ys[k];
      }
    }
  }
}

#ifdef MR_SIMD_AVX2
// The AVX2 call sits in a function of its own because the TEST body does not carry MR_TARGET_AVX2.
// Call it only after cpuHasAvx2() has returned true. The step is taken from x alone, so y must
// have the same row stride.
MR_TARGET_AVX2 void samplePairAvx2(const cv::Mat& x, const cv::Mat& y, const cv::v_float32x4& px,
                                   const cv::v_float32x4& py, cv::v_float32x4& a, cv::v_float32x4& b) {
  bicubicSamplePairS16Avx2(broadcastData(x), broadcastData(y), broadcastStep(x), px, py, a, b);
}

// On a CPU with AVX2, the eight-lane pair sampler gives the four-lane one's
// samples bit for bit: full-range values, views, points on cell borders.
TEST(BicubicSamplePairS16Avx2, GivesTheFourLaneSamplesBitForBit) {
  // This must come before the first call of samplePairAvx2: GTEST_SKIP returns from the test, so a
  // CPU without AVX2 never reaches those instructions.
  if (!cpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  const cv::Mat a = randomS16(23, 31, -32768, 32768, 9), b = randomS16(23, 31, -32768, 32768, 10);
  const cv::Mat va = randomS16(40, 60, -12240, 12241, 13)(cv::Rect(5, 3, 37, 29));
  const cv::Mat vb = randomS16(40, 60, -12240, 12241, 14)(cv::Rect(9, 1, 37, 29));
  for (const auto& [x, y] : {std::make_pair(a, b), std::make_pair(va, vb)}) {
    std::mt19937 rng(15);
    for (int i = 0; i < 500; ++i) {
      float xs[4], ys[4];
      samplePoints(x, rng, xs, ys);
      // Random fractions hardly ever hit zero, so every fifth round puts one x and one y exactly
      // on a pixel. Rounding down cannot leave the valid range, as the draws start at 1.
      if (i % 5 == 0) xs[1] = std::floor(xs[1]), ys[2] = std::floor(ys[2]);
      const cv::v_float32x4 px(xs[0], xs[1], xs[2], xs[3]), py(ys[0], ys[1], ys[2], ys[3]);
      cv::v_float32x4 wa, wb, na, nb;
      samplePairAvx2(x, y, px, py, wa, wb);
      bicubicSamplePairS16(broadcastData(x), broadcastData(y), broadcastStep(x), px, py, na, nb);
      const std::vector<float> ga = lanes(wa), gb = lanes(wb), ra = lanes(na), rb = lanes(nb);
      EXPECT_EQ(std::memcmp(ga.data(), ra.data(), 4 * sizeof(float)), 0) << i;
      EXPECT_EQ(std::memcmp(gb.data(), rb.data(), 4 * sizeof(float)), 0) << i;
    }
  }
}

// Row r of s holds sample r of the cubic and column l is one lane. The same eight cubics are
// evaluated once in eight lanes and once as two groups of four, for a comparison bit by bit.
MR_TARGET_AVX2 void cubicBothWays(const float (&s)[4][8], const float (&t)[8], float (&whole)[8],
                                  float (&four)[8]) {
  __m256 v[4];
  for (int r = 0; r < 4; ++r) v[r] = _mm256_loadu_ps(s[r]);
  // The cube is the square times the fraction, the same order in which th * th * th is evaluated
  // below. Another order could round differently and spoil the bit comparison before either cubic
  // runs.
  const __m256 tv = _mm256_loadu_ps(t), t2 = _mm256_mul_ps(tv, tv), t3 = _mm256_mul_ps(t2, tv);
  _mm256_storeu_ps(whole, simdquaddetail::cubicInterp8Whole(v[0], v[1], v[2], v[3], t3, t2, tv));
  // h = 0 covers lanes 0 to 3 and h = 1 lanes 4 to 7.
  for (int h = 0; h < 2; ++h) {
    const cv::v_float32x4 th = cv::v_load(t + 4 * h);
    cv::v_store(four + 4 * h, cubicInterp4(cv::v_load(s[0] + 4 * h), cv::v_load(s[1] + 4 * h),
                                           cv::v_load(s[2] + 4 * h), cv::v_load(s[3] + 4 * h), th * th * th,
                                           th * th, th));
  }
}

// The row cubic of whole-number samples (int16 values) forms its
// coefficients its own way and still gives cubicInterp4's value bit for
// bit: random samples over the whole int16 range, the range's ends side by
// side, equal samples, and fractions 0, near 1 and random.
TEST(CubicInterp8Whole, IsTheCubicOfInt16SamplesBitForBit) {
  if (!cpuHasAvx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(31);
  // Both bounds are inclusive here, unlike in randomS16, and pick must match the six entries of
  // ends.
  std::uniform_int_distribution<int> any(-32768, 32767), pick(0, 5);
  std::uniform_real_distribution<float> frac(0.f, 1.f);
  const float ends[] = {-32768.f, 32767.f, 0.f, -1.f, 1.f, 12240.f};
  for (int i = 0; i < 4000; ++i) {
    float s[4][8], t[8];
    // Of every four rounds, one draws from ends, one repeats the first sample in all four rows and
    // two are random. Rows are filled from 0 upwards, so s[0][l] is set before the rows below copy
    // it.
    for (int l = 0; l < 8; ++l) {
      for (int r = 0; r < 4; ++r)
        s[r][l] = i % 4 == 1 ? ends[pick(rng)] : (i % 4 == 2 && r > 0 ? s[0][l] : static_cast<float>(any(rng)));
      // Lane 0 has fraction 0 and lane 1 the largest float below 1; the other six are random.
      t[l] = l == 0 ? 0.f : (l == 1 ? std::nextafter(1.f, 0.f) : frac(rng));
    }
    float whole[8], four[8];
    cubicBothWays(s, t, whole, four);
    for (int l = 0; l < 8; ++l)
      ASSERT_EQ(bits(whole[l]), bits(four[l])) << i << " " << l << ": " << s[0][l] << " " << s[1][l] << " "
                                               << s[2][l] << " " << s[3][l] << " t " << t[l];
  }
}
#endif

TEST(Gather, SignExtendsAndReadsAddressedLanes) {
  cv::Mat m(2, 4, CV_16SC1);
  const short vals[8] = {-1, 32767, -32768, 5, 0, 7, -300, 12};
  std::memcpy(m.data, vals, sizeof vals);
  const cv::v_int64x2 base = broadcastData(m);
  // Offsets count bytes, not elements: 12 addresses the seventh short, -300.
  EXPECT_EQ(lanes(gatherS16(base, cv::v_int32x4(0, 2, 4, 12))), (std::vector<float>{-1, 32767, -32768, -300}));
  const LaneAddresses a = laneAddresses(base, cv::v_int32x4(0, 8, -0, 14));
  EXPECT_EQ(a.p[1], m.data + 8);
  EXPECT_EQ(a.p[3], m.data + 14);
  EXPECT_EQ(lanes(loadS16x4(reinterpret_cast<const short*>(m.data))), (std::vector<float>{-1, 32767, -32768, 5}));

  // Negative offsets are sign-extended before they are added.
  cv::Mat f(1, 4, CV_32FC1);
  f.at<float>(0, 0) = 1.5f, f.at<float>(0, 1) = -2.f, f.at<float>(0, 2) = 3.f, f.at<float>(0, 3) = 1e9f;
  // The base is the last float, so the other three are reached backwards. Widened without its
  // sign, -12 would become 4294967284 and address memory about 4 GB further on.
  const cv::v_int64x2 end = cv::v_setall_s64(static_cast<int64>(reinterpret_cast<intptr_t>(f.ptr<float>(0) + 3)));
  EXPECT_EQ(lanes(asF32(gather32(end, cv::v_int32x4(-12, -8, -4, 0)))), (std::vector<float>{1.5f, -2.f, 3.f, 1e9f}));
  // The step is in bytes too: 16 for a row of four floats.
  EXPECT_EQ(cv::v_extract_n<1>(broadcastStep(f)), static_cast<int>(f.step[0]));
}

TEST(LaneLogic, BlendsAndCountsBySignBit) {
  const cv::v_float32x4 a(1, 2, 3, 4), b(10, 20, NAN, 40);
  // Sign bits decide, also for masks that are not all-ones: -0 and -1.5 pick b.
  const std::vector<float> r = lanes(blendF32(a, b, cv::v_float32x4(-0.f, 0.f, -1.5f, 7.f)));
  EXPECT_EQ(r[0], 10.f);
  EXPECT_EQ(r[1], 2.f);
  EXPECT_TRUE(std::isnan(r[2]));
  // The mask 7 is nonzero but its sign bit is clear, so a is kept; a test for nonzero would have
  // picked b.
  EXPECT_EQ(r[3], 4.f);
  // A masked-out NaN does not leak into the result.
  EXPECT_EQ(lanes(blendF32(b, a, cv::v_float32x4(0.f, 0.f, -1.f, 0.f)))[2], 3.f);

  EXPECT_EQ(countSetLanes(cv::v_float32x4(0.f, -0.f, 1.f, -1.f)), 2);
  // A comparison sets all bits of a true lane, the sign bit included, so its result can be counted
  // directly. Only 2 > 5 fails, which leaves three.
  EXPECT_EQ(countSetLanes(cv::v_float32x4(1, 2, 3, 4) > cv::v_float32x4(0, 5, 1, 2)), 3);
  EXPECT_EQ(countSetLanes(cv::v_setzero_f32()), 0);

  const cv::v_int32x4 ia(1, 2, 3, 4), ib(-1, -2, -3, -4);
  const cv::v_int32x4 m = cv::v_int32x4(0, 5, 0, 5) > cv::v_setall_s32(1);
  int out[4];
  cv::v_store(out, blendBytes(ia, ib, m));
  EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{1, -2, 3, -4}));
}

TEST(CephesTrig, AccurateOverTwentyRadiansWithExactSymmetry) {
  EXPECT_NEAR(lanes(degToRadF32x4(cv::v_setall_f32(180.f)))[0], static_cast<float>(CV_PI), 1e-6);
  const std::vector<float> c0 = lanes(cosF32x4(cv::v_float32x4(0.f, -0.f, 0.f, 0.f)));
  const std::vector<float> s0 = lanes(sinF32x4(cv::v_float32x4(0.f, static_cast<float>(CV_PI / 2), 0.f, 0.f)));
  EXPECT_EQ(c0[0], 1.f);
  EXPECT_EQ(c0[1], 1.f);
  EXPECT_EQ(s0[0], 0.f);
  EXPECT_EQ(s0[1], 1.f);

  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-20.f, 20.f);
  double worst = 0;
  for (int i = 0; i < 50000; ++i) {
    // Three lanes are random over ±20, while the fourth sweeps evenly from -10 to just under 10 in
    // steps of 0.0004.
    const cv::v_float32x4 x(u(rng), u(rng), u(rng), static_cast<float>(i) * 4e-4f - 10.f);
    const std::vector<float> xs = lanes(x);
    const std::vector<float> c = lanes(cosF32x4(x)), s = lanes(sinF32x4(x));
    // Unary minus flips the sign of zero as well, which subtracting from 0 would not do, so the
    // symmetry check also holds for a zero argument.
    const cv::v_float32x4 neg(-xs[0], -xs[1], -xs[2], -xs[3]);
    const std::vector<float> cn = lanes(cosF32x4(neg)), sn = lanes(sinF32x4(neg));
    for (int k = 0; k < 4; ++k) {
      // The reference takes the float argument widened to double, so only the error of the routine
      // itself is measured, not the rounding of its input.
      worst = std::max(worst, std::fabs(c[k] - std::cos(static_cast<double>(xs[k]))));
      worst = std::max(worst, std::fabs(s[k] - std::sin(static_cast<double>(xs[k]))));
      // Cosine must be even and sine odd to the last bit, not just within the error bound.
      ASSERT_EQ(bits(cn[k]), bits(c[k])) << xs[k];
      ASSERT_EQ(bits(sn[k]), bits(-s[k])) << xs[k];
    }
  }
  // The bound is absolute and close to 2^-23, the spacing of floats just above 1.
  EXPECT_LE(worst, 1.2e-7);
}

TEST(AlignedBufferTest, AlignmentStorageAndFailedAllocation) {
  AlignedBuffer<CompiQuad> none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  for (size_t n : {size_t(1), size_t(3), size_t(17)}) {
    AlignedBuffer<PeakQuad> b(n);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 16, 0u);
    // Writing the last element and reading back its third vector's last lane shows that the
    // storage covers all n elements.
    b[n - 1] = makePeakQuad(cv::v_setall_f32(1), cv::v_setall_f32(2), cv::v_setall_f32(3));
    EXPECT_EQ(b[n - 1].lane[2][3], 3.f);
  }
  // Zero elements still hold storage: empty() looks at the storage.
  AlignedBuffer<FloatQuad> zero(0);
  EXPECT_FALSE(zero.empty());
  EXPECT_EQ(zero.size(), 0u);

  // A failed allocation is reported and leaves no storage and count 0.
  ReportCapture reports;
  // The buffer starts with five elements so that the failing call has old storage and an old count
  // to drop. SIZE_MAX / 8 elements of more than 8 bytes each need more bytes than size_t can
  // express.
  AlignedBuffer<CompiQuad> big(5);
  big.allocate(SIZE_MAX / 8);
  EXPECT_TRUE(big.empty());
  EXPECT_EQ(big.size(), 0u);
  EXPECT_TRUE(reports.contains("aligned allocation failed"));

  AlignedBuffer<CompiQuad> from(2);
  const CompiQuad q = makeCompiQuad(cv::v_setall_f32(1), cv::v_setall_f32(2), cv::v_setall_f32(3));
  // makeCompiQuad takes three vectors and fills the fourth lane row with zeros.
  EXPECT_EQ(q.lane[3][0], 0.f);
  AlignedBuffer<CompiQuad> to(std::move(from));
  EXPECT_TRUE(from.empty());
  // The source's count must go to 0 along with its storage, or a loop up to size() would run over
  // memory it no longer owns.
  EXPECT_EQ(from.size(), 0u);
  EXPECT_EQ(to.size(), 2u);
}

}  // namespace
