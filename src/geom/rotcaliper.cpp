/*
 * Turns parallel lines around convex polygons to find extreme heights, the smallest enclosing
 * rectangle and the tangents that separate two polygons. Each walk keeps a unit base direction and
 * the index of the vertex supporting each line. At every step the line needing the smallest turn
 * is laid onto its next edge and its support moves on by one vertex. Vertices must therefore be
 * given in boundary order. Index results are appended to the caller's vectors.
 */
#include "mrcore.h"

#include "rotcaliper.h"

#include <cfloat>
#include <cmath>

namespace GeomUtils {

namespace {

// Edge vectors P[i] -> P[i + 1] (wrapping) and their inverse lengths, the
// differences taken in double and stored as float.
void edgeVectors(const cv::Point2f* pts, int n, std::vector<cv::Point2f>& v, std::vector<float>& inv) {
  // Neighbouring points must differ, since a zero-length edge has no finite inverse length.
  v.resize(static_cast<size_t>(n));
  inv.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const cv::Point2f& p = pts[i];
    const cv::Point2f& q = pts[i + 1 < n ? i + 1 : 0];
    const double dx = static_cast<double>(q.x) - p.x;
    const double dy = static_cast<double>(q.y) - p.y;
    v[i] = cv::Point2f(static_cast<float>(dx), static_cast<float>(dy));
    inv[i] = static_cast<float>(1.0 / std::sqrt(dx * dx + dy * dy));
  }
}

[[noreturn]] void raiseNoOrientation(int line) {
  // cv::error throws, so callers need no return path. The line is passed in so that the report
  // names the failing check rather than this helper.
  cv::error(cv::Error::StsAssert, "orientation != 0", "rotatingCalipers", __FILE__, line);
}

}  // namespace

// Mode 0 writes the largest height to out[0] and can append its two vertex indices; mode 1 writes
// six floats, a corner followed by two side vectors. Other modes write nothing. Either turning
// direction is accepted, but a polygon whose points all lie on one line raises an error.
void rotatingCalipers(const cv::Point2f* points, int n, int mode, std::vector<int>* indexVec,
                      float* out) {
  // No vertex: no orientation either, and nothing may be read.
  if (n < 1) raiseNoOrientation(__LINE__);

  float minArea = FLT_MAX;
  float maxHeight = 0.f;
  float record[7] = {0, 0, 0, 0, 0, 0, 0};  // seq3, a, width, b, height, seq0, area
  int pair0 = -1, pair1 = -1;

  std::vector<cv::Point2f> v;
  std::vector<float> inv;
  int left = 0, right = 0, top = 0, bottom = 0;
  cv::Point2f pt = points[0];
  float leftX = pt.x, rightX = pt.x, topY = pt.y, bottomY = pt.y;
  for (int i = 0; i < n; ++i) {
    pt = points[i];
    // Strict comparisons keep the first of several equally extreme vertices. Here top means the
    // largest y and bottom the smallest.
    if (pt.x < leftX) leftX = pt.x, left = i;
    if (pt.x > rightX) rightX = pt.x, right = i;
    if (pt.y > topY) topY = pt.y, top = i;
    if (pt.y < bottomY) bottomY = pt.y, bottom = i;
  }
  edgeVectors(points, n, v, inv);

  int orientation = 0;
  {
    // The first non-zero turn gives the sign for the whole polygon, which is valid only because it
    // is convex. Collinear edges have a zero cross product and are skipped.
    cv::Point2f a = v[n - 1];
    for (int i = 0; i < n; ++i) {
      const cv::Point2f b = v[i];
      const double cross = static_cast<double>(a.x) * b.y - static_cast<double>(a.y) * b.x;
      if (cross != 0.0) {
        orientation = cross > 0.0 ? 1 : -1;
        break;
      }
      a = b;
    }
  }
  if (orientation == 0) raiseNoOrientation(__LINE__);

  // At the smallest y the boundary runs towards +x for a positive orientation and towards -x for a
  // negative one, so the base starts along the polygon's own direction.
  float baseA = static_cast<float>(orientation), baseB = 0.f;
  int seq[4] = {bottom, right, top, left};

  // The four lines together pass each edge once within a quarter turn, so n steps are enough.
  for (int k = 0; k < n; ++k) {
    // Cosine between each side's direction and the edge at its support.
    float dp[4];
    dp[0] = (baseA * v[seq[0]].x + baseB * v[seq[0]].y) * inv[seq[0]];
    dp[1] = (-baseB * v[seq[1]].x + baseA * v[seq[1]].y) * inv[seq[1]];
    dp[2] = (-baseA * v[seq[2]].x - baseB * v[seq[2]].y) * inv[seq[2]];
    dp[3] = (baseB * v[seq[3]].x - baseA * v[seq[3]].y) * inv[seq[3]];
    // The largest cosine means the smallest turn. Choosing any other side would rotate a line
    // through the polygon.
    int mainSide = 0;
    float maxCos = dp[0];
    for (int s = 1; s < 4; ++s) {
      if (dp[s] > maxCos) {
        maxCos = dp[s];
        mainSide = s;
      }
    }

    const int e = seq[mainSide];
    const float lx = v[e].x * inv[e], ly = v[e].y * inv[e];
    // Each side's direction is the base turned by a multiple of 90 degrees. These cases undo that
    // turn so that the chosen side lies exactly on the edge.
    switch (mainSide) {
      case 0: baseA = lx, baseB = ly; break;
      case 1: baseA = ly, baseB = -lx; break;
      case 2: baseA = -lx, baseB = -ly; break;
      default: baseA = -ly, baseB = lx; break;
    }
    seq[mainSide] = seq[mainSide] + 1 < n ? seq[mainSide] + 1 : 0;

    if (mode == 0) {
      // Flipping bit 1 pairs side 0 with 2 and 1 with 3. Odd sides are perpendicular to the base,
      // so their height is measured along it.
      const int opposite = mainSide ^ 2;
      const float dx = points[seq[opposite]].x - points[seq[mainSide]].x;
      const float dy = points[seq[opposite]].y - points[seq[mainSide]].y;
      const float height = (mainSide & 1) ? std::fabs(dx * baseA + dy * baseB)
                                          : std::fabs(-dx * baseB + dy * baseA);
      if (height > maxHeight) {
        maxHeight = height;
        pair0 = seq[opposite];
        pair1 = seq[mainSide];
      }
    } else if (mode == 1) {
      float dx = points[seq[1]].x - points[seq[3]].x;
      float dy = points[seq[1]].y - points[seq[3]].y;
      const float width = dx * baseA + dy * baseB;
      dx = points[seq[2]].x - points[seq[0]].x;
      dy = points[seq[2]].y - points[seq[0]].y;
      const float height = -dx * baseB + dy * baseA;
      // With a negative orientation both width and height are negative. The area stays positive,
      // and the signs cancel again in the side vectors written at the end.
      const float area = width * height;
      // On equal areas the latest step wins. For (0,0), (2,0), (2,1), (0,1) all four steps give 2,
      // and the last one is kept: corner (2,0) with sides (0,1) and (-2,0).
      if (area <= minArea) {
        minArea = area;
        record[0] = static_cast<float>(seq[3]);
        record[1] = baseA;
        record[2] = width;
        record[3] = baseB;
        record[4] = height;
        record[5] = static_cast<float>(seq[0]);
        record[6] = area;
      }
    }
  }

  if (mode == 0) {
    out[0] = maxHeight;
    if (indexVec) {
      indexVec->reserve(indexVec->size() + 2);
      indexVec->push_back(pair0);
      indexVec->push_back(pair1);
    }
  } else if (mode == 1) {
    const int s3 = static_cast<int>(record[0]), s0 = static_cast<int>(record[5]);
    const double A1 = record[1], B1 = record[3], A2 = -record[3], B2 = record[1];
    // The corner is where the line through the left support, normal to the base, meets the line
    // through the bottom support, parallel to it. Cramer's rule solves the two equations.
    const double C1 = A1 * points[s3].x + B1 * points[s3].y;
    const double C2 = A2 * points[s0].x + B2 * points[s0].y;
    const double idet = 1.0 / (A1 * B2 - A2 * B1);
    out[0] = static_cast<float>((C1 * B2 - C2 * B1) * idet);
    out[1] = static_cast<float>((A1 * C2 - A2 * C1) * idet);
    out[2] = static_cast<float>(A1 * record[2]);
    out[3] = static_cast<float>(B1 * record[2]);
    out[4] = static_cast<float>(A2 * record[4]);
    out[5] = static_cast<float>(B2 * record[4]);
  }
}

// The distance is the largest one from an edge to its opposite vertex, not the polygon's diameter:
// a unit square gives 1, not 1.414. i1 is that opposite vertex and i2 the end of the edge. Empty
// or collinear input raises the error from rotatingCalipers.
void getMaxCaliperPair(const std::vector<cv::Point2f>& poly, int& i1, int& i2, float* distance) {
  std::vector<int> polyIndexVec;
  float out[6] = {0, 0, 0, 0, 0, 0};
  rotatingCalipers(poly.data(), static_cast<int>(poly.size()), 0, &polyIndexVec, out);
  MR_CHECK(polyIndexVec.size() == 2);
  i1 = polyIndexVec.size() > 0 ? polyIndexVec[0] : -1;
  i2 = polyIndexVec.size() > 1 ? polyIndexVec[1] : -1;
  if (distance) *distance = out[0];
}

int sideOfNeighbours(const cv::Point2f& prev, const cv::Point2f& cur, const cv::Point2f& next,
                     float dx, float dy) {
  const float c = dx * (prev.y - cur.y) - dy * (prev.x - cur.x);
  const float e = dx * (next.y - cur.y) - dy * (next.x - cur.x);
  // The previous vertex may lie on the line but the next may not, so of several vertices along the
  // line only the one where the boundary leaves it counts.
  if (c >= 0.f && e > 0.f) return 1;
  if (c <= 0.f && e < 0.f) return -1;
  return 0;
}

void rotatingCalipersTangents(const cv::Point2f* P, const cv::Point2f* Q, int n, int m,
                              std::vector<int>& iPs, std::vector<int>& iQs) {
  if (n < 1 || m < 1) return;
  iPs.reserve(iPs.size() + 2);
  iQs.reserve(iQs.size() + 2);

  std::vector<cv::Point2f> vP, vQ;
  std::vector<float> invP, invQ;
  for (int pass = 0; pass < 2; ++pass) {
    const cv::Point2f* pts = pass == 0 ? P : Q;
    const int cnt = pass == 0 ? n : m;
    std::vector<cv::Point2f>& v = pass == 0 ? vP : vQ;
    std::vector<float>& inv = pass == 0 ? invP : invQ;
    v.resize(static_cast<size_t>(cnt));
    inv.resize(static_cast<size_t>(cnt));
    for (int i = 0; i < cnt; ++i) {
      const cv::Point2f& q = pts[i + 1 < cnt ? i + 1 : 0];
      v[i] = q - pts[i];
      // Computed in float throughout, unlike edgeVectors, so the last bits can differ and decide a
      // near tie between cosines.
      inv[i] = 1.f / std::sqrt(v[i].x * v[i].x + v[i].y * v[i].y);
    }
  }

  int iP = 0, iQ = 0;
  for (int i = 1; i < n; ++i)
    if (P[i].y > P[iP].y) iP = i;
  for (int i = 1; i < m; ++i)
    if (Q[i].y < Q[iQ].y) iQ = i;

  // This start, with P at its largest y and Q at its smallest, fits polygons of negative
  // orientation such as (0,0), (0,1), (1,1), (1,0). Unlike rotatingCalipers, nothing here detects
  // the orientation.
  float a = 1.f, b = 0.f;
  for (int k = 0; k < n + m; ++k) {
    const float cP = (a * vP[iP].x + b * vP[iP].y) * invP[iP];
    const float cQ = (-a * vQ[iQ].x - b * vQ[iQ].y) * invQ[iQ];

    const float dx = Q[iQ].x - P[iP].x, dy = Q[iQ].y - P[iP].y;
    const int sP = sideOfNeighbours(P[iP > 0 ? iP - 1 : n - 1], P[iP], P[iP + 1 < n ? iP + 1 : 0], dx, dy);
    const int sQ = sideOfNeighbours(Q[iQ > 0 ? iQ - 1 : m - 1], Q[iQ], Q[iQ + 1 < m ? iQ + 1 : 0], dx, dy);
    // Opposite signs mean that the line joining the supports has P on one side and Q on the other.
    // The test precedes the advance, so the starting pair is examined too. Equal positions in the
    // two lists belong together.
    if (sP != 0 && sQ != 0 && sP == -sQ) {
      iPs.push_back(iP);
      iQs.push_back(iQ);
    }

    // A tie advances P. Over n + m steps the lines make one full turn, passing one edge per step.
    if (cP < cQ) {
      a = -vQ[iQ].x * invQ[iQ];
      b = -vQ[iQ].y * invQ[iQ];
      iQ = iQ + 1 < m ? iQ + 1 : 0;
    } else {
      a = vP[iP].x * invP[iP];
      b = vP[iP].y * invP[iP];
      iP = iP + 1 < n ? iP + 1 : 0;
    }
  }
}

void getSeparatingTangents(const std::vector<cv::Point2f>& P, const std::vector<cv::Point2f>& Q,
                           std::vector<int>& iPs, std::vector<int>& iQs) {
  // An empty polygon leaves both index lists unchanged.
  rotatingCalipersTangents(P.data(), Q.data(), static_cast<int>(P.size()), static_cast<int>(Q.size()),
                           iPs, iQs);
}

}  // namespace GeomUtils
