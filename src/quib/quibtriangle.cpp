// Process-wide cosine/sine table cache.
#include "mrcore.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <vector>

#include "quibtrig.h"

namespace quib_base {
namespace {

std::vector<int> trigVec;        // registered totals, in order of registration
std::map<int, int> trigMap;      // total -> slot
double* cosTables[ZQ_MAX_TRIG_VALUE_NUM] = {};
double* sinTables[ZQ_MAX_TRIG_VALUE_NUM] = {};

// Table pointer of a registered total, nullptr otherwise.
const double* findTable(double* const* tables, int total) {
  auto it = trigMap.find(total);
  if (!MR_CHECK(it != trigMap.end())) return nullptr;
  return tables[it->second];
}

}  // namespace

bool initTrigTable(int total) {
  const bool roomy = MR_CHECK(total >= 1 && trigVec.size() < ZQ_MAX_TRIG_VALUE_NUM);
  if (std::find(trigVec.begin(), trigVec.end(), total) != trigVec.end()) return true;
  // Nothing can be registered: a total below 1 or every slot taken.
  if (!roomy) return false;

  // A slot no registered total holds: the lowest free one, which is the
  // number of registered totals as long as none was released.
  int slot = 0;
  while (slot < ZQ_MAX_TRIG_VALUE_NUM && cosTables[slot] != nullptr) ++slot;
  if (!MR_CHECK(slot < ZQ_MAX_TRIG_VALUE_NUM)) return false;

  double* c = new (std::nothrow) double[static_cast<size_t>(total)];
  double* s = new (std::nothrow) double[static_cast<size_t>(total)];
  if (!c || !s) {
    delete[] c;
    delete[] s;
    MR_REPORT("initTrigTable: out of memory for the tables");
    return false;
  }
  const double step = 6.283185307179586 / total;
  for (int i = 0; i < total; ++i) {
    c[i] = std::cos(step * i);
    s[i] = std::sin(step * i);
  }
  cosTables[slot] = c;
  sinTables[slot] = s;
  trigVec.push_back(total);
  trigMap.insert(std::make_pair(total, slot));
  return true;
}

double getCosValue(int total, int index) {
  if (!MR_CHECK(total >= 1 && index >= 0 && index < total)) return 0.0;
  const double* t = findTable(cosTables, total);
  return t ? t[index] : 0.0;
}

double getSinValue(int total, int index) {
  if (!MR_CHECK(total >= 1 && index >= 0 && index < total)) return 0.0;
  const double* t = findTable(sinTables, total);
  return t ? t[index] : 0.0;
}

const double* getCosTable(int total) { return findTable(cosTables, total); }

const double* getSinTable(int total) { return findTable(sinTables, total); }

bool releaseTrigTable(int total) {
  auto pos = std::find(trigVec.begin(), trigVec.end(), total);
  if (pos == trigVec.end()) return false;
  auto it = trigMap.find(total);
  if (!MR_CHECK(it != trigMap.end())) return false;
  trigVec.erase(pos);
  const int slot = it->second;
  delete[] cosTables[slot];
  delete[] sinTables[slot];
  cosTables[slot] = nullptr;
  sinTables[slot] = nullptr;
  trigMap.erase(it);
  return true;
}

}  // namespace quib_base
