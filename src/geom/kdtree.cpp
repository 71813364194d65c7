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

// Frees a subtree, each node after its left and then its right subtree,
// without recursion or memory: on the way down a node keeps its parent in the
// child link it was left by (its split coordinate, no longer needed, tells
// which), and gives the link up again on the way back.
void clearNodes(KdTreeNode* root, void (*destructor)(void*)) {
  constexpr int kLeftTaken = -1, kRightTaken = -2;
  KdTreeNode* parent = nullptr;
  KdTreeNode* node = root;
  while (node) {
    if (node->left) {
      KdTreeNode* child = node->left;
      node->left = parent;
      node->dir = kLeftTaken;
      parent = node;
      node = child;
    } else if (node->right) {
      KdTreeNode* child = node->right;
      node->right = parent;
      node->dir = kRightTaken;
      parent = node;
      node = child;
    } else {
      // Both subtrees are gone.
      if (destructor) destructor(node->data);
      std::free(node->pos);
      std::free(node);
      node = parent;
      if (!node) break;
      if (node->dir == kLeftTaken) {
        parent = node->left;
        node->left = nullptr;
      } else {
        parent = node->right;
        node->right = nullptr;
      }
    }
  }
}

// The stack of a tree walk: a tree may be as deep as it has points (sorted
// insertion), far too deep for recursion. Plain records, held inline up to
// kInline and in heap memory beyond; push is false when memory runs out.
template <typename T>
class WalkStack {
 public:
  WalkStack() = default;
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;
  ~WalkStack() {
    if (items_ != inline_) std::free(items_);
  }

  bool push(const T& v) {
    if (size_ == capacity_ && !grow()) return false;
    items_[size_++] = v;
    return true;
  }
  bool empty() const { return size_ == 0; }
  // Valid until the next push.
  T& top() { return items_[size_ - 1]; }
  void pop() { --size_; }

 private:
  static constexpr size_t kInline = 64;

  bool grow() {
    const size_t capacity = capacity_ * 2;
    T* items = allocArray<T>(capacity);
    if (!items) return false;
    std::memcpy(items, items_, size_ * sizeof(T));
    if (items_ != inline_) std::free(items_);
    items_ = items;
    capacity_ = capacity;
    return true;
  }

  T inline_[kInline];
  T* items_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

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
// when the splitting plane lies closer than the range (the far side is
// pushed first so that the whole near side is walked before it). Returns the
// number of items added, or -1 when memory runs out.
int collectInRange(KdTreeNode* root, const double* pos, double range, double rangeSq, KdResultNode* list,
                   bool ordered, int dim) {
  if (!root) return 0;
  WalkStack<KdTreeNode*> stack;
  if (!stack.push(root)) return -1;
  int added = 0;
  while (!stack.empty()) {
    KdTreeNode* node = stack.top();
    stack.pop();
    const double distSq = nodeDistSq(node, pos, dim);
    if (distSq <= rangeSq) {
      if (resultListInsert(list, node, ordered ? distSq : -1.0) == -1) return -1;
      ++added;
    }
    const double dx = pos[node->dir] - node->pos[node->dir];
    KdTreeNode* nearSide = dx <= 0.0 ? node->left : node->right;
    KdTreeNode* farSide = dx <= 0.0 ? node->right : node->left;
    if (farSide && std::fabs(dx) < range && !stack.push(farSide)) return -1;
    if (nearSide && !stack.push(nearSide)) return -1;
  }
  return added;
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

// In-order search: the near subtree with the box narrowed to it, the node,
// then the far subtree when the box narrowed to it lies closer than the best
// so far. The walk goes down near sides, keeping on the stack each node it
// passes with the bound it narrowed; coming back up it restores the bounds
// until it meets a node whose near side is done, and takes that node next.
// False when memory runs out.
bool nearestWalk(KdTreeNode* root, const double* pos, KdTreeNode** best, double* bestDistSq, KdBounds* box) {
  struct Frame {
    KdTreeNode* node;  // whose near side is walked; null while a far side is
    double* bound;     // the bound narrowed for that side
    double saved;      // its value before
  };
  WalkStack<Frame> stack;
  KdTreeNode* node = root;
  for (;;) {
    // Down the near sides.
    for (;;) {
      const int dir = node->dir;
      const bool nearLeft = pos[dir] - node->pos[dir] <= 0.0;
      KdTreeNode* nearSide = nearLeft ? node->left : node->right;
      if (!nearSide) break;
      double* nearBound = nearLeft ? box->max + dir : box->min + dir;
      if (!stack.push({node, nearBound, *nearBound})) return false;
      *nearBound = node->pos[dir];
      node = nearSide;
    }
    // The node whose near side is done, then its far side when the box
    // narrowed to it may hold a closer point.
    for (;;) {
      const double distSq = nodeDistSq(node, pos, box->dim);
      if (distSq < *bestDistSq) {
        *best = node;
        *bestDistSq = distSq;
      }
      const int dir = node->dir;
      const bool nearLeft = pos[dir] - node->pos[dir] <= 0.0;
      KdTreeNode* farSide = nearLeft ? node->right : node->left;
      if (farSide) {
        double* farBound = nearLeft ? box->min + dir : box->max + dir;
        const double saved = *farBound;
        *farBound = node->pos[dir];
        if (boxDistSq(box, pos) < *bestDistSq) {
          if (!stack.push({nullptr, farBound, saved})) return false;
          node = farSide;
          break;
        }
        *farBound = saved;
      }
      // Back up to the next node whose near side is done.
      node = nullptr;
      while (!node && !stack.empty()) {
        const Frame& f = stack.top();
        *f.bound = f.saved;
        node = f.node;
        stack.pop();
      }
      if (!node) return true;
    }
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
  const bool walked = nearestWalk(tree->root, pos, &best, &bestDistSq, box);
  freeBounds(box);
  if (!walked || resultListInsert(set->list, best, -1.0) == -1) {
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
