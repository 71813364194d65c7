#include "kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "reportcapture.h"

namespace {

struct TreeDeleter {
  void operator()(KdTree* t) const { kdTreeFree(t); }
};
struct SetDeleter {
  void operator()(KdResultSet* s) const { kdResultFree(s); }
};
using TreePtr = std::unique_ptr<KdTree, TreeDeleter>;
using SetPtr = std::unique_ptr<KdResultSet, SetDeleter>;

// Data pointers of a result set in iteration order.
std::vector<void*> walk(KdResultSet* set) {
  std::vector<void*> out;
  for (kdResultRewind(set); !kdResultAtEnd(set); kdResultNext(set)) out.push_back(kdResultData(set));
  return out;
}

// Point i's data pointer is the address of its index.
struct Cloud {
  int dim;
  std::vector<double> coords;  // n x dim
  std::vector<int> ids;
  size_t size() const { return ids.size(); }
  const double* at(size_t i) const { return &coords[i * dim]; }
};

Cloud randomCloud(int dim, int n, uint64_t seed) {
  cv::RNG rng(seed);
  Cloud c{dim, {}, {}};
  for (int i = 0; i < n; ++i) {
    if (i > 0 && i % 10 == 0) {  // duplicates of an earlier point
      const int j = rng.uniform(0, i);
      for (int d = 0; d < dim; ++d) c.coords.push_back(c.coords[j * dim + d]);
    } else {
      // Coarse grid values so that float and double forms agree exactly.
      for (int d = 0; d < dim; ++d) c.coords.push_back(rng.uniform(0, 400) * 0.25);
    }
    c.ids.push_back(i);
  }
  return c;
}

double distSq(const double* a, const double* b, int dim) {
  double s = 0;
  for (int d = 0; d < dim; ++d) s += (a[d] - b[d]) * (a[d] - b[d]);
  return s;
}

std::vector<int> sortedIds(KdResultSet* set) {
  std::vector<int> ids;
  for (void* p : walk(set)) ids.push_back(*static_cast<int*>(p));
  std::sort(ids.begin(), ids.end());
  return ids;
}

class KdTreeBruteForce : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(KdTreeBruteForce, RadiusAndNearestAgree) {
  const int dim = std::get<0>(GetParam());
  const bool useFloat = std::get<1>(GetParam());
  Cloud cloud = randomCloud(dim, 400, 17 + dim);
  TreePtr tree(kdTreeCreate(dim));
  ASSERT_TRUE(tree);
  for (size_t i = 0; i < cloud.size(); ++i) {
    std::vector<float> f(cloud.at(i), cloud.at(i) + dim);
    const int rc = useFloat ? kdTreeInsertF(tree.get(), f.data(), &cloud.ids[i])
                            : kdTreeInsert(tree.get(), cloud.at(i), &cloud.ids[i]);
    ASSERT_EQ(rc, 0);
  }
  cv::RNG rng(99);
  for (int q = 0; q < 60; ++q) {
    std::vector<double> query(dim);
    for (double& v : query) v = rng.uniform(-10, 420) * 0.25;
    if (q % 5 == 0) std::copy(cloud.at(q), cloud.at(q) + dim, query.begin());  // on a point
    const std::vector<float> queryF(query.begin(), query.end());
    // Coordinates lie on a 0.25 grid, so a radius of an odd multiple of
    // 0.125 never equals a point's distance: no ties at the boundary.
    const double range = (q % 4 == 0) ? 0.0 : rng.uniform(1, 120) * 0.25 + 0.125;

    std::vector<int> expected;
    double bestSq = 1e300;
    for (size_t i = 0; i < cloud.size(); ++i) {
      const double d = distSq(cloud.at(i), query.data(), dim);
      if (d <= range * range) expected.push_back(cloud.ids[i]);
      bestSq = std::min(bestSq, d);
    }

    SetPtr found(useFloat ? kdTreeRadiusSearchF(tree.get(), queryF.data(), static_cast<float>(range))
                          : kdTreeRadiusSearch(tree.get(), query.data(), range));
    ASSERT_TRUE(found);
    EXPECT_EQ(kdResultSize(found.get()), static_cast<int>(walk(found.get()).size()));
    const std::vector<int> got = sortedIds(found.get());
    if (range > 0) {
      EXPECT_EQ(got, expected) << "query " << q << " range " << range;
    } else {
      // A zero radius may miss exact duplicates in right subtrees, never
      // reports a point that is not at the query.
      for (int id : got) EXPECT_EQ(distSq(cloud.at(id), query.data(), dim), 0.0);
      if (q % 5 == 0) {
        EXPECT_FALSE(got.empty());
      }
    }

    SetPtr nearest(useFloat ? kdTreeNearestF(tree.get(), queryF.data()) : kdTreeNearest(tree.get(), query.data()));
    ASSERT_TRUE(nearest);
    ASSERT_EQ(kdResultSize(nearest.get()), 1);
    std::vector<double> pos(dim);
    std::vector<float> posF(dim);
    const int id = *static_cast<int*>(kdResultItem(nearest.get(), pos.data()));
    EXPECT_EQ(distSq(cloud.at(id), query.data(), dim), bestSq) << "query " << q;
    EXPECT_EQ(pos, std::vector<double>(cloud.at(id), cloud.at(id) + dim));
    EXPECT_EQ(kdResultItemF(nearest.get(), posF.data()), &cloud.ids[id]);
    EXPECT_EQ(posF, std::vector<float>(pos.begin(), pos.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Dims, KdTreeBruteForce,
                         ::testing::Combine(::testing::Values(1, 2, 3, 7, 20, 300), ::testing::Bool()));

int g_ids[8] = {0, 1, 2, 3, 4, 5, 6, 7};

TEST(KdTree, EmptyTreeAndInvalidDimension) {
  EXPECT_EQ(kdTreeCreate(0), nullptr);
  EXPECT_EQ(kdTreeCreate(-3), nullptr);
  kdTreeFree(nullptr);
  kdResultFree(nullptr);

  TreePtr tree(kdTreeCreate(2));
  const double q[2] = {0, 0};
  EXPECT_EQ(kdTreeNearest(tree.get(), q), nullptr);
  EXPECT_EQ(kdTreeNearest(nullptr, q), nullptr);
  SetPtr none(kdTreeRadiusSearch(tree.get(), q, 10));
  ASSERT_TRUE(none);
  EXPECT_EQ(kdResultSize(none.get()), 0);
  EXPECT_TRUE(kdResultAtEnd(none.get()));
  EXPECT_EQ(kdResultNext(none.get()), 0);  // safe at the end
  EXPECT_EQ(kdResultItem(none.get(), nullptr), nullptr);
}

TEST(KdTree, RadiusOrderIsReverseDiscovery) {
  TreePtr tree(kdTreeCreate(2));
  const double pts[3][2] = {{0, 0}, {1, 0}, {-1, 0}};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kdTreeInsert(tree.get(), pts[i], &g_ids[i]), 0);
  const double q[2] = {0, 0};
  SetPtr all(kdTreeRadiusSearch(tree.get(), q, 2));
  EXPECT_EQ(walk(all.get()), (std::vector<void*>{&g_ids[1], &g_ids[2], &g_ids[0]}));
  // The boundary is included.
  SetPtr edge(kdTreeRadiusSearch(tree.get(), q, 1));
  EXPECT_EQ(kdResultSize(edge.get()), 3);
  // No point lies at a negative distance (the squared range would accept the root).
  SetPtr negative(kdTreeRadiusSearch(tree.get(), q, -2));
  ASSERT_TRUE(negative);
  EXPECT_EQ(kdResultSize(negative.get()), 0);
  EXPECT_TRUE(kdResultAtEnd(negative.get()));
  const float qf[2] = {0.f, 0.f};
  SetPtr negativeF(kdTreeRadiusSearchF(tree.get(), qf, -2.f));
  EXPECT_EQ(kdResultSize(negativeF.get()), 0);
  // Walking past the end stays at the end.
  kdResultRewind(all.get());
  EXPECT_EQ(kdResultNext(all.get()), 1);
  EXPECT_EQ(kdResultNext(all.get()), 1);
  EXPECT_EQ(kdResultNext(all.get()), 0);
  EXPECT_EQ(kdResultNext(all.get()), 0);
  EXPECT_TRUE(kdResultAtEnd(all.get()));
}

TEST(KdTree, ZeroRadiusMissesDuplicateInRightSubtree) {
  TreePtr tree(kdTreeCreate(2));
  const double p[2] = {1, 1};
  kdTreeInsert(tree.get(), p, &g_ids[0]);
  kdTreeInsert(tree.get(), p, &g_ids[1]);
  SetPtr zero(kdTreeRadiusSearch(tree.get(), p, 0));
  EXPECT_EQ(walk(zero.get()), std::vector<void*>{&g_ids[0]});
  SetPtr tiny(kdTreeRadiusSearch(tree.get(), p, 1e-9));
  EXPECT_EQ(kdResultSize(tiny.get()), 2);
}

TEST(KdTree, NearestTieFavoursRoot) {
  TreePtr tree(kdTreeCreate(2));
  const double pts[3][2] = {{1, 0}, {-1, 0}, {0, 1}};
  for (int i = 0; i < 3; ++i) kdTreeInsert(tree.get(), pts[i], &g_ids[i]);
  const double q[2] = {0, 0};
  SetPtr best(kdTreeNearest(tree.get(), q));
  EXPECT_EQ(kdResultData(best.get()), &g_ids[0]);
}

std::vector<int> g_destroyed;
void recordDestroy(void* p) { g_destroyed.push_back(p ? *static_cast<int*>(p) : -1); }

TEST(KdTree, ClearCallsDestructorChildrenFirstAndRestartsBounds) {
  g_destroyed.clear();
  TreePtr tree(kdTreeCreate(1));
  kdTreeSetDataDestructor(tree.get(), recordDestroy);
  const double xs[4] = {5, 2, 8, 1};
  kdTreeInsert(tree.get(), &xs[0], &g_ids[0]);
  kdTreeInsert(tree.get(), &xs[1], &g_ids[1]);
  kdTreeInsert(tree.get(), &xs[2], nullptr);
  kdTreeInsert(tree.get(), &xs[3], &g_ids[3]);
  kdTreeClear(tree.get());
  EXPECT_EQ(g_destroyed, (std::vector<int>{3, 1, -1, 0}));
  EXPECT_EQ(tree->root, nullptr);
  EXPECT_EQ(tree->bounds, nullptr);

  // After a clear the bounds start from the next point.
  kdTreeSetDataDestructor(tree.get(), nullptr);
  const double far = 1000;
  ASSERT_EQ(kdTreeInsert(tree.get(), &far, &g_ids[4]), 0);
  EXPECT_EQ(tree->bounds->min[0], 1000);
  EXPECT_EQ(tree->bounds->max[0], 1000);
  const double q = 0;
  SetPtr best(kdTreeNearest(tree.get(), &q));
  EXPECT_EQ(kdResultData(best.get()), &g_ids[4]);
}

// Sorted insertion makes a tree as deep as it has points: every walk over it
// (both searches, clearing) must do without recursion. Inserting 200000
// sorted points one by one would take quadratic time, each insertion walking
// the whole chain, so the chain that they make (each point the right child of
// the one before, splitting on the coordinates in turn) is linked here
// directly; the first and the last point go through kdTreeInsert, which sets
// and grows the bounds.
TEST(KdTree, WalksASortedChainOf200000Points) {
  const int n = 200000;
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = i;
  TreePtr tree(kdTreeCreate(2));
  const double first[2] = {0, 0};
  ASSERT_EQ(kdTreeInsert(tree.get(), first, &ids[0]), 0);
  KdTreeNode* tail = tree->root;
  for (int i = 1; i < n - 1; ++i) {
    KdTreeNode* node = static_cast<KdTreeNode*>(std::malloc(sizeof(KdTreeNode)));
    ASSERT_NE(node, nullptr);
    node->pos = static_cast<double*>(std::malloc(2 * sizeof(double)));
    ASSERT_NE(node->pos, nullptr);
    node->pos[0] = node->pos[1] = i;
    node->dir = i % 2;
    node->data = &ids[i];
    node->left = node->right = nullptr;
    tail->right = node;
    tail = node;
  }
  const double last[2] = {n - 1.0, n - 1.0};
  ASSERT_EQ(kdTreeInsert(tree.get(), last, &ids[n - 1]), 0);
  ASSERT_NE(tail->right, nullptr);
  EXPECT_EQ(tail->right->data, &ids[n - 1]);
  EXPECT_EQ(tail->right->dir, (n - 1) % 2);
  EXPECT_EQ(tree->bounds->max[0], n - 1.0);

  // Points within 10 of the middle one, i = 99993 .. 100007, met in chain
  // order and given back in reverse.
  const double mid[2] = {100000, 100000};
  SetPtr around(kdTreeRadiusSearch(tree.get(), mid, 10));
  ASSERT_TRUE(around);
  std::vector<void*> expected;
  for (int i = 100007; i >= 99993; --i) expected.push_back(&ids[i]);
  EXPECT_EQ(walk(around.get()), expected);

  SetPtr all(kdTreeRadiusSearch(tree.get(), mid, 1e7));
  ASSERT_TRUE(all);
  ASSERT_EQ(kdResultSize(all.get()), n);
  const std::vector<void*> allData = walk(all.get());
  ASSERT_EQ(allData.size(), static_cast<size_t>(n));
  EXPECT_EQ(allData.front(), &ids[n - 1]);
  EXPECT_EQ(allData.back(), &ids[0]);
  EXPECT_TRUE(std::is_sorted(allData.begin(), allData.end(), [](void* a, void* b) {
    return *static_cast<int*>(a) > *static_cast<int*>(b);
  }));

  // The nearest search walks the chain to its end and back.
  const double beyond[2] = {n + 5.0, n + 5.0};
  SetPtr end(kdTreeNearest(tree.get(), beyond));
  ASSERT_TRUE(end);
  EXPECT_EQ(kdResultData(end.get()), &ids[n - 1]);
  const double near[2] = {123456.4, 123456.3};
  SetPtr inner(kdTreeNearest(tree.get(), near));
  ASSERT_TRUE(inner);
  EXPECT_EQ(kdResultData(inner.get()), &ids[123456]);
  const float nearF[2] = {-3.f, -3.f};
  SetPtr start(kdTreeNearestF(tree.get(), nearF));
  EXPECT_EQ(kdResultData(start.get()), &ids[0]);

  // Clearing destroys the deepest point first and the root last.
  around.reset();
  all.reset();
  end.reset();
  inner.reset();
  start.reset();
  g_destroyed.clear();
  kdTreeSetDataDestructor(tree.get(), recordDestroy);
  kdTreeClear(tree.get());
  ASSERT_EQ(g_destroyed.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    if (g_destroyed[i] != n - 1 - i) FAIL() << "destroyed " << g_destroyed[i] << " at " << i;
  EXPECT_EQ(tree->root, nullptr);
}

// Reference walks written recursively over the tree's nodes, as the searches
// are defined. Radius: pre-order discovery (the node, its near side, then its
// far side when the splitting plane is closer than the range), given back in
// reverse.
void referenceRadius(const KdTreeNode* node, const double* q, double range, int dim, std::vector<void*>& met) {
  if (!node) return;
  double d2 = 0;
  for (int i = 0; i < dim; ++i) d2 += (node->pos[i] - q[i]) * (node->pos[i] - q[i]);
  if (d2 <= range * range) met.push_back(node->data);
  const double dx = q[node->dir] - node->pos[node->dir];
  referenceRadius(dx <= 0 ? node->left : node->right, q, range, dim, met);
  if (std::fabs(dx) < range) referenceRadius(dx <= 0 ? node->right : node->left, q, range, dim, met);
}

// Nearest: the near side with the box narrowed to it, the node, then the far
// side when the box narrowed to it is closer than the best so far; a node
// replaces the best only when strictly closer.
void referenceNearest(const KdTreeNode* node, const double* q, int dim, std::vector<double>& lo,
                      std::vector<double>& hi, const KdTreeNode*& best, double& bestD2) {
  const int d = node->dir;
  const bool nearLeft = q[d] - node->pos[d] <= 0;
  const KdTreeNode* nearSide = nearLeft ? node->left : node->right;
  const KdTreeNode* farSide = nearLeft ? node->right : node->left;
  double& nearBound = nearLeft ? hi[d] : lo[d];
  double& farBound = nearLeft ? lo[d] : hi[d];
  if (nearSide) {
    const double saved = nearBound;
    nearBound = node->pos[d];
    referenceNearest(nearSide, q, dim, lo, hi, best, bestD2);
    nearBound = saved;
  }
  double d2 = 0;
  for (int i = 0; i < dim; ++i) d2 += (node->pos[i] - q[i]) * (node->pos[i] - q[i]);
  if (d2 < bestD2) {
    best = node;
    bestD2 = d2;
  }
  if (farSide) {
    const double saved = farBound;
    farBound = node->pos[d];
    double box = 0;
    for (int i = 0; i < dim; ++i) {
      if (q[i] < lo[i]) box += (lo[i] - q[i]) * (lo[i] - q[i]);
      if (q[i] > hi[i]) box += (hi[i] - q[i]) * (hi[i] - q[i]);
    }
    if (box < bestD2) referenceNearest(farSide, q, dim, lo, hi, best, bestD2);
    farBound = saved;
  }
}

// On random trees with many equal coordinates and distances, the searches
// give their results in the order of the reference walks: the radius results
// in reverse discovery order, the nearest point by the same tie rule.
TEST(KdTree, ResultOrderFollowsTheReferenceWalks) {
  int multiples = 0, ties = 0;
  for (int dim : {1, 2, 3}) {
    SCOPED_TRACE(dim);
    cv::RNG rng(40 + dim);
    std::vector<double> coords;
    std::vector<int> ids(600);
    TreePtr tree(kdTreeCreate(dim));
    for (int i = 0; i < 600; ++i) {
      ids[i] = i;
      std::vector<double> p(dim);
      for (double& v : p) v = rng.uniform(0, 12);  // a coarse grid: many ties
      coords.insert(coords.end(), p.begin(), p.end());
      ASSERT_EQ(kdTreeInsert(tree.get(), p.data(), &ids[i]), 0);
    }
    for (int qi = 0; qi < 300; ++qi) {
      std::vector<double> q(dim);
      for (double& v : q) v = rng.uniform(-4, 32) * 0.5;
      const double range = rng.uniform(0, 12) * 0.5;
      std::vector<void*> met;
      referenceRadius(tree->root, q.data(), range, dim, met);
      std::reverse(met.begin(), met.end());
      SetPtr found(kdTreeRadiusSearch(tree.get(), q.data(), range));
      ASSERT_TRUE(found);
      EXPECT_EQ(walk(found.get()), met) << "query " << qi;
      if (met.size() > 1) ++multiples;

      std::vector<double> lo(tree->bounds->min, tree->bounds->min + dim);
      std::vector<double> hi(tree->bounds->max, tree->bounds->max + dim);
      const KdTreeNode* best = tree->root;
      double bestD2 = 0;
      for (int i = 0; i < dim; ++i) bestD2 += (best->pos[i] - q[i]) * (best->pos[i] - q[i]);
      referenceNearest(tree->root, q.data(), dim, lo, hi, best, bestD2);
      SetPtr nearest(kdTreeNearest(tree.get(), q.data()));
      ASSERT_TRUE(nearest);
      EXPECT_EQ(kdResultData(nearest.get()), best->data) << "query " << qi;
      int atBest = 0;
      for (int j = 0; j < 600; ++j) {
        const double d2 = distSq(&coords[j * dim], q.data(), dim);
        EXPECT_GE(d2, bestD2);
        if (d2 == bestD2) ++atBest;
      }
      if (atBest > 1) ++ties;
    }
  }
  // The comparisons are not empty: many queries find several points, and
  // some find several at the nearest distance.
  EXPECT_GT(multiples, 300);
  EXPECT_GT(ties, 20);
}

TEST(KdTree, ThreeCoordinateForms) {
  TreePtr tree(kdTreeCreate(3));
  ASSERT_EQ(kdTreeInsert3(tree.get(), 1, 2, 3, &g_ids[0]), 0);
  ASSERT_EQ(kdTreeInsert3F(tree.get(), 4.f, 5.f, 6.f, &g_ids[1]), 0);
  SetPtr best(kdTreeNearest3F(tree.get(), 4.1f, 5.f, 6.f));
  float x = 0, y = 0, z = 0;
  EXPECT_EQ(kdResultItem3F(best.get(), &x, &y, &z), &g_ids[1]);
  EXPECT_EQ(cv::Point3f(x, y, z), cv::Point3f(4, 5, 6));
  SetPtr near(kdTreeRadiusSearch3(tree.get(), 1, 2, 3.5, 0.6));
  double dx = 0, dz = 0;
  EXPECT_EQ(kdResultItem3(near.get(), &dx, nullptr, &dz), &g_ids[0]);
  EXPECT_EQ(dx, 1);
  EXPECT_EQ(dz, 3);
  SetPtr both(kdTreeRadiusSearch3F(tree.get(), 2.5f, 3.5f, 4.5f, 3.f));
  EXPECT_EQ(kdResultSize(both.get()), 2);
  SetPtr first(kdTreeNearest3(tree.get(), 0, 0, 0));
  EXPECT_EQ(kdResultData(first.get()), &g_ids[0]);

  // A 2-D tree has no z: it is left as it was.
  TreePtr flat(kdTreeCreate(2));
  ASSERT_EQ(kdTreeInsert3(flat.get(), 7, 8, 9, &g_ids[2]), 0);
  SetPtr one(kdTreeNearest3(flat.get(), 7, 8, 0));
  double ox = 0, oy = 0, oz = -1;
  EXPECT_EQ(kdResultItem3(one.get(), &ox, &oy, &oz), &g_ids[2]);
  EXPECT_EQ(ox, 7);
  EXPECT_EQ(oy, 8);
  EXPECT_EQ(oz, -1);

  // A tree of more dimensions cannot take three coordinates.
  ReportCapture cap;
  TreePtr wide(kdTreeCreate(4));
  EXPECT_EQ(kdTreeInsert3(wide.get(), 1, 2, 3, nullptr), -1);
  EXPECT_EQ(kdTreeNearest3(wide.get(), 1, 2, 3), nullptr);
  EXPECT_EQ(kdTreeRadiusSearch3F(wide.get(), 1, 2, 3, 1), nullptr);
  EXPECT_EQ(wide->root, nullptr);
  EXPECT_TRUE(cap.contains("dim <= 3"));
}

TEST(KdTree, ConcurrentFloatQueries) {
  const int dim = 2;
  Cloud cloud = randomCloud(dim, 2000, 5);
  TreePtr tree(kdTreeCreate(dim));
  for (size_t i = 0; i < cloud.size(); ++i) kdTreeInsert(tree.get(), cloud.at(i), &cloud.ids[i]);

  // Each thread asks about its own points; a shared widening buffer would
  // let one thread's query leak into another's.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 300; ++rep) {
        const size_t i = static_cast<size_t>((t * 300 + rep) % cloud.size());
        const float q[2] = {static_cast<float>(cloud.at(i)[0]), static_cast<float>(cloud.at(i)[1])};
        KdResultSet* best = kdTreeNearestF(tree.get(), q);
        float pos[2] = {-1, -1};
        kdResultItemF(best, pos);
        if (pos[0] != q[0] || pos[1] != q[1]) ++failures[t];
        kdResultFree(best);
        KdResultSet* around = kdTreeRadiusSearchF(tree.get(), q, 3.f);
        for (kdResultRewind(around); !kdResultAtEnd(around); kdResultNext(around)) {
          kdResultItemF(around, pos);
          if ((pos[0] - q[0]) * (pos[0] - q[0]) + (pos[1] - q[1]) * (pos[1] - q[1]) > 9.f) ++failures[t];
        }
        kdResultFree(around);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
