#include "mrcore.h"

#include "kdtree.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
T* allocArray(size_t n) {
  return static_cast<T*>(std::malloc(n * sizeof(T)));
}

void clearNodes(KdTreeNode* node, void (*destructor)(void*)) {
  if (!node) return;
  clearNodes(node->left, destructor);
  clearNodes(node->right, destructor);
  if (destructor) destructor(node->data);
  std::free(node->pos);
  std::free(node);
}

void freeBounds(KdBounds* bounds) {
  if (!bounds) return;
  std::free(bounds->min);
  std::free(bounds->max);
  std::free(bounds);
}

KdBounds* makeBounds(int dim, const double* min, const double* max) {
  KdBounds* b = allocArray<KdBounds>(1);
  if (!b) return nullptr;
  b->dim = dim;
  b->min = allocArray<double>(static_cast<size_t>(dim));
  b->max = allocArray<double>(static_cast<size_t>(dim));
  if (!b->min || !b->max) {
    freeBounds(b);
    return nullptr;
  }
  std::memcpy(b->min, min, static_cast<size_t>(dim) * sizeof(double));
  std::memcpy(b->max, max, static_cast<size_t>(dim) * sizeof(double));
  return b;
}

double nodeDistSq(const KdTreeNode* node, const double* pos, int dim) {
  double distSq = 0.0;
  for (int i = 0; i < dim; ++i) {
    const double d = node->pos[i] - pos[i];
    distSq += d * d;
  }
  return distSq;
}

// A key of -1 goes right after the sentinel; a key >= 0 goes before the
// first item whose key is equal or larger.
int resultListInsert(KdResultNode* list, KdTreeNode* item, double distSq) {
  KdResultNode* rnode = allocArray<KdResultNode>(1);
  if (!rnode) return -1;
  rnode->item = item;
  rnode->distSq = distSq;
  if (distSq >= 0.0) {
    while (list->next && list->next->distSq < distSq) list = list->next;
  }
  rnode->next = list->next;
  list->next = rnode;
  return 0;
}

KdResultSet* newResultSet(KdTree* tree) {
  KdResultSet* set = allocArray<KdResultSet>(1);
  if (!set) return nullptr;
  set->list = allocArray<KdResultNode>(1);
  if (!set->list) {
    std::free(set);
    return nullptr;
  }
  set->list->item = nullptr;
  set->list->distSq = -1.0;
  set->list->next = nullptr;
  set->tree = tree;
  set->iter = nullptr;
  set->size = 0;
  return set;
}

// Pre-order collection: the node, its near subtree, then its far subtree
// when the splitting plane lies closer than the range. Returns the number
// of items added, or -1 when a result entry cannot be allocated.
int collectInRange(KdTreeNode* node, const double* pos, double range, double rangeSq,
                   KdResultNode* list, bool ordered, int dim) {
  if (!node) return 0;
  const double distSq = nodeDistSq(node, pos, dim);
  int added = 0;
  if (distSq <= rangeSq) {
    if (resultListInsert(list, node, ordered ? distSq : -1.0) == -1) return -1;
    added = 1;
  }
  const double dx = pos[node->dir] - node->pos[node->dir];
  KdTreeNode* nearSide = dx <= 0.0 ? node->left : node->right;
  KdTreeNode* farSide = dx <= 0.0 ? node->right : node->left;
  int ret = collectInRange(nearSide, pos, range, rangeSq, list, ordered, dim);
  if (ret >= 0 && std::fabs(dx) < range) {
    added += ret;
    ret = collectInRange(farSide, pos, range, rangeSq, list, ordered, dim);
  }
  if (ret == -1) return -1;
  return added + ret;
}

double boxDistSq(const KdBounds* box, const double* pos) {
  double result = 0.0;
  for (int i = 0; i < box->dim; ++i) {
    if (pos[i] < box->min[i]) {
      const double d = box->min[i] - pos[i];
      result += d * d;
    } else if (pos[i] > box->max[i]) {
      const double d = box->max[i] - pos[i];
      result += d * d;
    }
  }
  return result;
}

void nearestVisit(KdTreeNode* node, const double* pos, KdTreeNode** best, double* bestDistSq,
                  KdBounds* box) {
  const int dir = node->dir;
  const double dx = pos[dir] - node->pos[dir];
  KdTreeNode *nearSide, *farSide;
  double *nearBound, *farBound;
  if (dx <= 0.0) {
    nearSide = node->left;
    farSide = node->right;
    nearBound = box->max + dir;
    farBound = box->min + dir;
  } else {
    nearSide = node->right;
    farSide = node->left;
    nearBound = box->min + dir;
    farBound = box->max + dir;
  }
  if (nearSide) {
    const double saved = *nearBound;
    *nearBound = node->pos[dir];
    nearestVisit(nearSide, pos, best, bestDistSq, box);
    *nearBound = saved;
  }
  const double distSq = nodeDistSq(node, pos, box->dim);
  if (distSq < *bestDistSq) {
    *best = node;
    *bestDistSq = distSq;
  }
  if (farSide) {
    const double saved = *farBound;
    *farBound = node->pos[dir];
    if (boxDistSq(box, pos) < *bestDistSq) nearestVisit(farSide, pos, best, bestDistSq, box);
    *farBound = saved;
  }
}

// Calls fn with the float coordinates widened to double, in a buffer local to
// this call (stack up to 256 dimensions, heap beyond); failValue when the
// buffer cannot be allocated.
template <typename R, typename Fn>
R withWidened(const float* pos, int dim, R failValue, Fn&& fn) {
  if (!pos || dim < 1) return failValue;
  if (dim <= 16) {
    std::array<double, 16> buf;
    for (int i = 0; i < dim; ++i) buf[i] = pos[i];
    return fn(buf.data());
  }
  if (dim <= 256) {
    std::array<double, 256> buf;
    for (int i = 0; i < dim; ++i) buf[i] = pos[i];
    return fn(buf.data());
  }
  double* buf = allocArray<double>(static_cast<size_t>(dim));
  if (!buf) return failValue;
  for (int i = 0; i < dim; ++i) buf[i] = pos[i];
  R result = fn(buf);
  std::free(buf);
  return result;
}

}  // namespace

KdTree* kdTreeCreate(int k) {
  // The split coordinate cycles modulo k.
  if (k < 1) return nullptr;
  KdTree* tree = allocArray<KdTree>(1);
  if (!tree) return nullptr;
  tree->dim = k;
  tree->root = nullptr;
  tree->bounds = nullptr;
  tree->destructor = nullptr;
  return tree;
}

void kdTreeFree(KdTree* tree) {
  if (!tree) return;
  kdTreeClear(tree);
  std::free(tree);
}

void kdTreeClear(KdTree* tree) {
  if (!tree) return;
  clearNodes(tree->root, tree->destructor);
  tree->root = nullptr;
  freeBounds(tree->bounds);
  tree->bounds = nullptr;
}

void kdTreeSetDataDestructor(KdTree* tree, void (*destructor)(void*)) {
  if (tree) tree->destructor = destructor;
}

int kdTreeInsert(KdTree* tree, const double* pos, void* data) {
  if (!tree || !pos) return -1;
  const int dim = tree->dim;
  KdTreeNode** place = &tree->root;
  int dir = 0;
  while (*place) {
    KdTreeNode* node = *place;
    place = pos[node->dir] < node->pos[node->dir] ? &node->left : &node->right;
    dir = (node->dir + 1) % dim;
  }
  KdTreeNode* node = allocArray<KdTreeNode>(1);
  if (!node) return -1;
  node->pos = allocArray<double>(static_cast<size_t>(dim));
  if (!node->pos) {
    std::free(node);
    return -1;
  }
  std::memcpy(node->pos, pos, static_cast<size_t>(dim) * sizeof(double));
  node->dir = dir;
  node->data = data;
  node->left = nullptr;
  node->right = nullptr;
  *place = node;

  if (!tree->bounds) {
    // Without memory for the bounds the tree simply has none yet.
    tree->bounds = makeBounds(dim, pos, pos);
  } else {
    KdBounds* b = tree->bounds;
    for (int i = 0; i < dim; ++i) {
      if (pos[i] < b->min[i]) b->min[i] = pos[i];
      if (pos[i] > b->max[i]) b->max[i] = pos[i];
    }
  }
  return 0;
}

int kdTreeInsertF(KdTree* tree, const float* pos, void* data) {
  if (!tree) return -1;
  return withWidened(pos, tree->dim, -1,
                     [&](const double* p) { return kdTreeInsert(tree, p, data); });
}

int kdTreeInsert3(KdTree* tree, double x, double y, double z, void* data) {
  if (!tree || !MR_CHECK(tree->dim <= 3)) return -1;
  const double buf[3] = {x, y, z};
  return kdTreeInsert(tree, buf, data);
}

int kdTreeInsert3F(KdTree* tree, float x, float y, float z, void* data) {
  return kdTreeInsert3(tree, x, y, z, data);
}

KdResultSet* kdTreeNearest(KdTree* tree, const double* pos) {
  if (!tree || !tree->root || !tree->bounds || !pos) return nullptr;
  KdResultSet* set = newResultSet(tree);
  if (!set) return nullptr;
  KdBounds* box = makeBounds(tree->dim, tree->bounds->min, tree->bounds->max);
  if (!box) {
    kdResultFree(set);
    return nullptr;
  }
  KdTreeNode* best = tree->root;
  double bestDistSq = nodeDistSq(best, pos, tree->dim);
  nearestVisit(tree->root, pos, &best, &bestDistSq, box);
  freeBounds(box);
  if (resultListInsert(set->list, best, -1.0) == -1) {
    kdResultFree(set);
    return nullptr;
  }
  set->size = 1;
  kdResultRewind(set);
  return set;
}

KdResultSet* kdTreeNearestF(KdTree* tree, const float* pos) {
  if (!tree) return nullptr;
  return withWidened(pos, tree->dim, static_cast<KdResultSet*>(nullptr),
                     [&](const double* p) { return kdTreeNearest(tree, p); });
}

KdResultSet* kdTreeNearest3(KdTree* tree, double x, double y, double z) {
  if (!tree || !MR_CHECK(tree->dim <= 3)) return nullptr;
  const double buf[3] = {x, y, z};
  return kdTreeNearest(tree, buf);
}

KdResultSet* kdTreeNearest3F(KdTree* tree, float x, float y, float z) {
  return kdTreeNearest3(tree, x, y, z);
}

KdResultSet* kdTreeRadiusSearch(KdTree* tree, const double* pos, double range) {
  if (!tree || !pos) return nullptr;
  KdResultSet* set = newResultSet(tree);
  if (!set) return nullptr;
  // No point lies at a negative distance; squaring the range would instead
  // accept the root's neighbourhood and prune the rest.
  if (range < 0.0) {
    kdResultRewind(set);
    return set;
  }
  const int count =
      collectInRange(tree->root, pos, range, range * range, set->list, false, tree->dim);
  if (count == -1) {
    kdResultFree(set);
    return nullptr;
  }
  set->size = count;
  kdResultRewind(set);
  return set;
}

KdResultSet* kdTreeRadiusSearchF(KdTree* tree, const float* pos, float range) {
  if (!tree) return nullptr;
  return withWidened(pos, tree->dim, static_cast<KdResultSet*>(nullptr),
                     [&](const double* p) { return kdTreeRadiusSearch(tree, p, range); });
}

KdResultSet* kdTreeRadiusSearch3(KdTree* tree, double x, double y, double z, double range) {
  if (!tree || !MR_CHECK(tree->dim <= 3)) return nullptr;
  const double buf[3] = {x, y, z};
  return kdTreeRadiusSearch(tree, buf, range);
}

KdResultSet* kdTreeRadiusSearch3F(KdTree* tree, float x, float y, float z, float range) {
  return kdTreeRadiusSearch3(tree, x, y, z, range);
}

void kdResultFree(KdResultSet* set) {
  if (!set) return;
  KdResultNode* node = set->list;
  while (node) {
    KdResultNode* next = node->next;
    std::free(node);
    node = next;
  }
  std::free(set);
}

int kdResultSize(const KdResultSet* set) { return set ? set->size : 0; }

void kdResultRewind(KdResultSet* set) {
  if (set) set->iter = set->list->next;
}

int kdResultAtEnd(const KdResultSet* set) { return !set || set->iter == nullptr; }

int kdResultNext(KdResultSet* set) {
  if (!set || !set->iter) return 0;
  set->iter = set->iter->next;
  return set->iter != nullptr;
}

void* kdResultItem(const KdResultSet* set, double* pos) {
  if (!set || !set->iter) return nullptr;
  const KdTreeNode* node = set->iter->item;
  if (pos) std::memcpy(pos, node->pos, static_cast<size_t>(set->tree->dim) * sizeof(double));
  return node->data;
}

void* kdResultItemF(const KdResultSet* set, float* pos) {
  if (!set || !set->iter) return nullptr;
  const KdTreeNode* node = set->iter->item;
  if (pos) {
    for (int i = 0; i < set->tree->dim; ++i) pos[i] = static_cast<float>(node->pos[i]);
  }
  return node->data;
}

void* kdResultItem3(const KdResultSet* set, double* x, double* y, double* z) {
  if (!set || !set->iter) return nullptr;
  const KdTreeNode* node = set->iter->item;
  const int dim = set->tree->dim;
  if (x) *x = node->pos[0];
  if (y && dim > 1) *y = node->pos[1];
  if (z && dim > 2) *z = node->pos[2];
  return node->data;
}

void* kdResultItem3F(const KdResultSet* set, float* x, float* y, float* z) {
  if (!set || !set->iter) return nullptr;
  const KdTreeNode* node = set->iter->item;
  const int dim = set->tree->dim;
  if (x) *x = static_cast<float>(node->pos[0]);
  if (y && dim > 1) *y = static_cast<float>(node->pos[1]);
  if (z && dim > 2) *z = static_cast<float>(node->pos[2]);
  return node->data;
}

void* kdResultData(const KdResultSet* set) { return kdResultItem(set, nullptr); }
