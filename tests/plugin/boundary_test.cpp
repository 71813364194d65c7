// The plug-in's entry functions and the algorithm object, in-process.
#include "mrcore.h"

#include <gtest/gtest.h>

#include <cmath>

#include "algeg.h"
#include "quibtrig.h"

namespace {

TEST(PluginEntry, NewInstanceCreatesAnAlgorithmObjectAndIgnoresANullOut) {
  ZqAlgoNewInstance(nullptr);  // must not crash

  IAlgo* algo = reinterpret_cast<IAlgo*>(0x1);
  ZqAlgoNewInstance(&algo);
  ASSERT_NE(algo, nullptr);
  EXPECT_NE(dynamic_cast<algEg*>(algo), nullptr);

  // The delete entry frees nothing: the instance stays usable.
  EXPECT_TRUE(ZqAlgoDeleteInstance());
  EXPECT_TRUE(algo->reservedSlot1(nullptr));
  delete algo;  // the owner destroys it through IAlgo
  EXPECT_TRUE(ZqAlgoDeleteInstance());  // also with no instance alive
}

TEST(PluginEntry, ConstructionRegistersTheTrigTablesTheRunsUse) {
  IAlgo* algo = nullptr;
  ZqAlgoNewInstance(&algo);
  ASSERT_NE(algo, nullptr);
  ASSERT_NE(quib_base::getCosTable(360), nullptr);
  ASSERT_NE(quib_base::getSinTable(3600), nullptr);
  EXPECT_DOUBLE_EQ(quib_base::getSinValue(360, 90), 1.0);
  EXPECT_DOUBLE_EQ(quib_base::getCosValue(3600, 1800), -1.0);
  EXPECT_EQ(quib_base::getCosValue(3600, 900), std::cos(6.283185307179586 / 3600 * 900));
  // A second object registers nothing new and leaves the tables in place.
  const double* table = quib_base::getCosTable(3600);
  IAlgo* second = nullptr;
  ZqAlgoNewInstance(&second);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(quib_base::getCosTable(3600), table);
  delete second;
  delete algo;
}

TEST(PluginEntry, ReservedOperationsKeepTheirDefaults) {
  algEg algo;
  IAlgo& i = algo;
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(i.reservedSlot1(nullptr));
  EXPECT_TRUE(i.reservedSlot1(&a));
  i.reservedSlot4(&a, &b, &c);
  i.reservedSlot5(nullptr, nullptr, nullptr);
  EXPECT_TRUE(i.reservedSlot6(&a, nullptr, &c));
  EXPECT_TRUE(i.reservedSlot6(nullptr, nullptr, nullptr));
  EXPECT_EQ(a + b + c, 6);
}

}  // namespace
