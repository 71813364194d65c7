/*
 * Thins a polyline or polygon to n vertices by repeatedly dropping the vertex whose triangle with
 * its current neighbours has the smallest area. A record per vertex links it to its neighbours,
 * while a separate index list is ordered only as far as the removals need. Each removal relinks
 * and re-measures just the two neighbours, so later choices see the thinned shape.
 */
#include "mrcore.h"

#include "geomhelpers.h"
#include "geompolygon.h"

#include <cfloat>

namespace GeomUtils {

template <typename T>
void _approxPolyVSV(const std::vector<cv::Point_<T>>& poly, std::vector<cv::Point_<T>>& out, int n,
                    bool closed) {
  const int size = static_cast<int>(poly.size());
  // An n of 2 or less is not obeyed: the input comes back whole, as it does when there is nothing
  // to remove.
  if (n >= size || n <= 2) {
    if (&out != &poly) out = poly;
    return;
  }
  if (&out == &poly) {  // the result is written while poly is read
    const std::vector<cv::Point_<T>> copy(poly);
    _approxPolyVSV(copy, out, n, closed);
    return;
  }

  struct NodeInfo {
    int index = -1;  // -1: not live (removed, or never a candidate)
    int previous = 0;
    int next = 0;
    double area = DBL_MAX;
  };
  std::vector<NodeInfo> nodeInfos(static_cast<size_t>(size));
  std::vector<int> nodeHeap;  // candidates (node positions), permuted by the selection
  nodeHeap.reserve(static_cast<size_t>(size));

  auto nodeArea = [&poly](const NodeInfo& node) {
    return static_cast<double>(triangleArea(poly[node.index], poly[node.previous], poly[node.next]));
  };
  auto initNode = [&](int i, int previous, int next) {
    NodeInfo& node = nodeInfos[i];
    node.index = i;
    node.previous = previous;
    node.next = next;
    node.area = nodeArea(node);
    nodeHeap.push_back(i);
  };
  for (int i = 1; i <= size - 2; ++i) initNode(i, i - 1, i + 1);
  if (closed) {
    initNode(0, size - 1, 1);
    initNode(size - 1, size - 2, 0);
  }

  // For an open line of 6 points and n = 4, two of the 4 candidates go and the other two join the
  // fixed ends.
  const size_t toRemove = static_cast<size_t>(size - n);
  for (size_t removed = 0; removed < toRemove && removed < nodeHeap.size(); ++removed) {
    // One left-to-right scan; a strictly smaller area swaps in front.
    for (size_t k = removed + 1; k < nodeHeap.size(); ++k) {
      if (nodeInfos[nodeHeap[k]].area < nodeInfos[nodeHeap[removed]].area)
        std::swap(nodeHeap[k], nodeHeap[removed]);
    }
    NodeInfo& v = nodeInfos[nodeHeap[removed]];
    NodeInfo& p = nodeInfos[v.previous];
    // The ends of an open line keep index -1 and are skipped, having no second neighbour to form a
    // triangle with.
    if (p.index != -1) {
      p.next = v.next;
      p.area = nodeArea(p);
    }
    NodeInfo& q = nodeInfos[v.next];
    if (q.index != -1) {
      q.previous = v.previous;
      q.area = nodeArea(q);
    }
    v.index = -1;
  }

  out.clear();
  out.reserve(static_cast<size_t>(n));
  if (!closed) out.push_back(poly[0]);
  for (const NodeInfo& node : nodeInfos)
    if (node.index != -1) out.push_back(poly[node.index]);
  if (!closed) out.push_back(poly[size - 1]);
}

template void _approxPolyVSV<int>(const std::vector<cv::Point>&, std::vector<cv::Point>&, int, bool);
template void _approxPolyVSV<float>(const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&, int, bool);

}  // namespace GeomUtils
