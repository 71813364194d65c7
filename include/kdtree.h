// A k-d tree over points of a fixed dimension k, each carrying an opaque data
// pointer, with nearest and radius queries returning result sets that the
// caller walks and frees.
//
// Records are plain heap allocations; allocation failure gives a null result
// or -1, never an exception. No operation recurses: a tree may be as deep as
// it has points (sorted insertion makes it so). Queries only read the tree and may run together;
// insertion and clearing must not overlap any other call on the same tree.
// A result set refers to tree nodes and must be freed before the tree is
// cleared or freed.
#pragma once

#include "mrcore.h"

struct KdTreeNode {
  double* pos;  // own copy of the k coordinates
  int dir;      // split coordinate
  void* data;   // caller's pointer
  KdTreeNode* left;   // coordinate dir below this node's
  KdTreeNode* right;  // coordinate dir equal or above
};

// Bounding box of every point inserted since the last clear; it only grows.
struct KdBounds {
  int dim;
  double* min;
  double* max;
};

struct KdTree {
  int dim;
  KdTreeNode* root;
  KdBounds* bounds;
  void (*destructor)(void*);
};

struct KdResultNode {
  KdTreeNode* item;
  double distSq;  // ordering key; -1 for unordered insertion
  KdResultNode* next;
};

struct KdResultSet {
  KdTree* tree;
  KdResultNode* list;  // sentinel head
  KdResultNode* iter;  // current item, null past the end
  int size;
};

// Empty tree of dimension k; null when k < 1 or memory runs out.
KdTree* kdTreeCreate(int k);
// Clears and frees the tree; nothing for null.
void kdTreeFree(KdTree* tree);
// Frees every node (children first, calling the data destructor when set) and
// the bounds; the tree stays usable.
void kdTreeClear(KdTree* tree);
void kdTreeSetDataDestructor(KdTree* tree, void (*destructor)(void*));

// 0 on success, -1 when memory runs out (the tree is then unchanged).
int kdTreeInsert(KdTree* tree, const double* pos, void* data);
int kdTreeInsertF(KdTree* tree, const float* pos, void* data);
// Three-coordinate forms, for trees of dimension three or less (-1 otherwise).
int kdTreeInsert3(KdTree* tree, double x, double y, double z, void* data);
int kdTreeInsert3F(KdTree* tree, float x, float y, float z, void* data);

// One nearest point (ties favour the root, then the first met); null for a
// null or empty tree and when memory runs out.
KdResultSet* kdTreeNearest(KdTree* tree, const double* pos);
KdResultSet* kdTreeNearestF(KdTree* tree, const float* pos);
KdResultSet* kdTreeNearest3(KdTree* tree, double x, double y, double z);
KdResultSet* kdTreeNearest3F(KdTree* tree, float x, float y, float z);

// Every point within Euclidean distance `range` (boundary included), in the
// reverse order of a pre-order walk that visits the query's side first; an
// empty tree or a negative range gives a set of size 0; null when memory
// runs out.
KdResultSet* kdTreeRadiusSearch(KdTree* tree, const double* pos, double range);
KdResultSet* kdTreeRadiusSearchF(KdTree* tree, const float* pos, float range);
KdResultSet* kdTreeRadiusSearch3(KdTree* tree, double x, double y, double z, double range);
KdResultSet* kdTreeRadiusSearch3F(KdTree* tree, float x, float y, float z, float range);

// Frees the set; nothing for null.
void kdResultFree(KdResultSet* set);
int kdResultSize(const KdResultSet* set);
void kdResultRewind(KdResultSet* set);
// Nonzero when the iterator is past the last item.
int kdResultAtEnd(const KdResultSet* set);
// Moves to the next item; nonzero while an item remains, 0 at the end.
int kdResultNext(KdResultSet* set);
// Data pointer of the current item (null at the end); its k coordinates are
// copied into pos when pos is given.
void* kdResultItem(const KdResultSet* set, double* pos);
void* kdResultItemF(const KdResultSet* set, float* pos);
// The first three coordinates into whichever outputs are given; coordinates
// beyond the tree's dimension leave their output untouched.
void* kdResultItem3(const KdResultSet* set, double* x, double* y, double* z);
void* kdResultItem3F(const KdResultSet* set, float* x, float* y, float* z);
void* kdResultData(const KdResultSet* set);
