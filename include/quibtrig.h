// Process-wide cache of cosine/sine tables, one pair per number of angle
// steps per turn ("total").
//
// Code that walks a full circle in fixed steps registers its total once and
// then reads cos(i * 2*pi / total) and sin(i * 2*pi / total) by step index.
// Angles grow counter-clockwise in the mathematical sense; callers working in
// image coordinates (y down) subtract the sine term from y.
//
// No lock: register every total before any parallel work; afterwards the
// tables are only read. Registering a total that is present changes nothing.
#pragma once

#include "mrcore.h"

namespace quib_base {

// Number of table slots, hence of totals that can be registered at one time.
constexpr int ZQ_MAX_TRIG_VALUE_NUM = 100;

// Registers `total` (>= 1) and returns true; a present total is left as it
// is. Reports when total < 1 or when all slots are taken; false when the
// total could therefore not be registered.
bool initTrigTable(int total);

// Entry `index` of the table of `total`. An index outside 0 .. total-1 or a
// total that is not registered is reported and gives 0.
double getCosValue(int total, int index);
double getSinValue(int total, int index);

// The whole table of `total` (total entries). A total that is not registered
// is reported and gives nullptr.
const double* getCosTable(int total);
const double* getSinTable(int total);

// Frees the tables of `total`; false when it was not registered. The slots of
// the remaining totals do not move.
bool releaseTrigTable(int total);

}  // namespace quib_base

using quib_base::ZQ_MAX_TRIG_VALUE_NUM;
