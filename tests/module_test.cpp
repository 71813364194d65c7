/*
 * Exercises named, shared instances at three levels: ObjectFactory stores them by name,
 * BrakkenModule wraps one type's store behind a common interface, and ModuleRegistry finds such a
 * module by its type name and forwards to it. The free functions do the same through a
 * process-wide registry. Apple's store is process-wide too, and its static operations, its module
 * and the registries all reach it, so the tests use instance names of their own there and delete
 * them again. Apple's counters and the pointers' use counts show who creates, holds and destroys
 * an instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "brakkenmodule.h"
#include "reportcapture.h"

namespace {

// The counters are atomic because instances may be made on several threads at once. They run on
// through the whole process, so tests compare them with a value read beforehand, not with fixed
// totals.
struct Apple : IBrakkenModuleInstance {
  BRAKKEN_MODULE_INSTANCE_OPERATIONS(Apple)
  Apple() { ++constructed; }
  ~Apple() override { ++destroyed; }
  static std::atomic<int> constructed;
  static std::atomic<int> destroyed;
};
std::atomic<int> Apple::constructed{0};
std::atomic<int> Apple::destroyed{0};

struct Pear : IBrakkenModuleInstance {
  BRAKKEN_MODULE_INSTANCE_OPERATIONS(Pear)
};

}  // namespace

// Each module type registers itself at load, as a module type's own source does.
namespace apple_registration {
// ModuleTypesRegisterAtLoadUnderTheirTypeName depends on these registrations: it looks both types
// up without registering them itself.
BRAKKEN_REGISTER_MODULE(Apple);
}
namespace pear_registration {
BRAKKEN_REGISTER_MODULE(Pear);
}

namespace {

// A module object for registry tests that never hands out anything.
struct NullModule : IBrakkenModule {
  std::shared_ptr<IBrakkenModuleInstance> getInstance(const char*) override { return nullptr; }
  bool deleteInstance(const char*) override { return false; }
  bool addInstance(const char*, std::shared_ptr<IBrakkenModuleInstance>) override { return false; }
  std::shared_ptr<IBrakkenModuleInstance> newInstance() override { return nullptr; }
};

TEST(ModuleRegistry, FreshRegistryKnowsNothing) {
  ModuleRegistry reg;
  EXPECT_EQ(reg.findModule("anything"), nullptr);
  EXPECT_EQ(reg.getModuleInstance("anything", "a"), nullptr);
  EXPECT_EQ(reg.newModuleInstance("anything"), nullptr);
  EXPECT_FALSE(reg.deleteModuleInstance("anything", "a"));
  EXPECT_FALSE(reg.addModuleInstance("anything", "a", std::make_shared<Apple>()));
}

TEST(ModuleRegistry, FirstRegistrationWins) {
  ModuleRegistry reg;
  NullModule m1, m2;
  EXPECT_EQ(reg.findModule("late"), nullptr);
  EXPECT_TRUE(reg.registerModule("late", &m1));  // an earlier failed lookup does not block it
  EXPECT_FALSE(reg.registerModule("late", &m2));
  EXPECT_EQ(reg.findModule("late"), &m1);
  EXPECT_TRUE(reg.registerModule("other", &m2));
  EXPECT_EQ(reg.findModule("other"), &m2);
  // A name must match whole: the beginning of a registered one finds nothing.
  EXPECT_EQ(reg.findModule("lat"), nullptr);

  ReportCapture cap;
  EXPECT_FALSE(reg.registerModule(nullptr, &m1));
  EXPECT_FALSE(reg.registerModule("null", nullptr));
  EXPECT_EQ(reg.findModule("null"), nullptr);
  EXPECT_EQ(reg.findModule(nullptr), nullptr);
  // Four calls but two reports: a lookup that finds nothing is an ordinary result, not an error in
  // itself.
  EXPECT_EQ(cap.count(), 2u);
}

TEST(ModuleRegistry, RegistryForwardsToTheModule) {
  ModuleRegistry reg;
  // The registry is local, but the module leads to Apple's process-wide store, so "registry-a"
  // would outlive this test if it were not deleted below.
  ASSERT_TRUE(reg.registerModule("apple", &BrakkenModule<Apple>::instance()));
  auto a = reg.getModuleInstance("apple", "registry-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reg.getModuleInstance("apple", "registry-a"), a);
  EXPECT_NE(dynamic_cast<Apple*>(a.get()), nullptr);
  auto fresh = reg.newModuleInstance("apple");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, a);
  EXPECT_TRUE(reg.deleteModuleInstance("apple", "registry-a"));
  EXPECT_FALSE(reg.deleteModuleInstance("apple", "registry-a"));
}

TEST(ModuleRegistry, ModuleTypesRegisterAtLoadUnderTheirTypeName) {
  EXPECT_STREQ(moduleNameOf<Apple>(), typeid(Apple).name());
  EXPECT_EQ(findModule(moduleNameOf<Apple>()), &BrakkenModule<Apple>::instance());
  EXPECT_EQ(findModule(moduleNameOf<Pear>()), &BrakkenModule<Pear>::instance());
  // The key is the compiler's own spelling of the type, taken from typeid, and not the plain class
  // name.
  EXPECT_EQ(findModule("Apple"), nullptr);
  // A second registration of a name keeps the first module.
  NullModule other;
  // The refusal matters beyond the return value: other is a local object, and a registry that took
  // its address would point at a dead module after this test.
  EXPECT_FALSE(registerModule(moduleNameOf<Apple>(), &other));
  EXPECT_EQ(findModule(moduleNameOf<Apple>()), &BrakkenModule<Apple>::instance());
}

TEST(ModuleRegistry, ProcessWideInstanceOperations) {
  const char* apple = moduleNameOf<Apple>();
  auto a1 = getModuleInstance(apple, "global-a");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(getModuleInstance(apple, "global-a"), a1);
  EXPECT_EQ(Apple::getInstance("global-a"), a1);
  EXPECT_NE(getModuleInstance(apple, "global-b"), a1);

  auto mine = std::make_shared<Apple>();
  EXPECT_TRUE(addModuleInstance(apple, "global-added", mine));
  EXPECT_EQ(getModuleInstance(apple, "global-added"), mine);

  // Read after the instances above were made, so the difference covers just the calls with an
  // unknown module name.
  const int before = Apple::constructed;
  EXPECT_FALSE(addModuleInstance("no such module", "global-c", std::make_shared<Apple>()));
  EXPECT_FALSE(Apple::deleteInstance("global-c"));  // nothing was stored
  EXPECT_EQ(getModuleInstance("no such module", "global-a"), nullptr);
  EXPECT_EQ(newModuleInstance("no such module"), nullptr);
  EXPECT_FALSE(deleteModuleInstance("no such module", "global-a"));
  EXPECT_EQ(Apple::constructed, before + 1);  // only the instance made for the refused add

  auto n1 = newModuleInstance(apple), n2 = newModuleInstance(apple);
  ASSERT_NE(n1, nullptr);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(n1.use_count(), 1);  // stored nowhere

  EXPECT_TRUE(deleteModuleInstance(apple, "global-a"));
  EXPECT_TRUE(deleteModuleInstance(apple, "global-b"));
  EXPECT_TRUE(deleteModuleInstance(apple, "global-added"));
}

TEST(ObjectFactory, NamedInstancesShareOneObjectUntilRemoved) {
  ObjectFactory<Apple> factory;
  auto a = factory.getObject("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.use_count(), 2);  // the store's reference and ours
  EXPECT_EQ(factory.getObject("a"), a);
  auto b = factory.getObject("b");
  EXPECT_NE(b, a);

  // Removal drops the store's reference but destroys nothing while a still holds the instance. The
  // name is free again, so the next get makes a new one.
  const int destroyedBefore = Apple::destroyed;
  EXPECT_TRUE(factory.removeObject("a"));
  EXPECT_FALSE(factory.removeObject("a"));
  EXPECT_EQ(a.use_count(), 1);  // the old instance lives on with its caller
  EXPECT_EQ(Apple::destroyed, destroyedBefore);
  auto a2 = factory.getObject("a");
  EXPECT_NE(a2, a);

  auto p = std::make_shared<Apple>();
  // Adding under a name in use replaces the entry. The store lets go of the old instance, which is
  // why b ends up as its one holder.
  EXPECT_TRUE(factory.addObject("b", p));
  EXPECT_EQ(factory.getObject("b"), p);
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_TRUE(factory.addObject("c", nullptr));
  EXPECT_EQ(factory.getObject("c"), nullptr);  // the name is present: nothing is created

  ReportCapture cap;
  EXPECT_EQ(factory.getObject(nullptr), nullptr);
  EXPECT_FALSE(factory.removeObject(nullptr));
  EXPECT_FALSE(factory.addObject(nullptr, p));
  EXPECT_EQ(cap.count(), 3u);
}

TEST(ObjectFactory, StoreReleasesItsReferencesWhenDestroyed) {
  std::weak_ptr<Apple> weak;
  {
    ObjectFactory<Apple> factory;
    // The returned pointer is a temporary that dies with this statement, and a weak_ptr does not
    // keep the object alive, so from here on the store is the sole owner.
    weak = factory.getObject("x");
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

TEST(ObjectFactory, ConcurrentGetsOfOneNameCreateOneInstance) {
  // Eight threads ask the type's process-wide store for one name at once.
  const char* name = "stress-one-name";
  const int before = Apple::constructed;
  constexpr int kThreads = 8, kCalls = 1000;
  // Sized before the threads start, and each thread fills its own element, so the lists need no
  // lock; they are read after the joins.
  std::vector<std::vector<Apple*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, name, t] {
      seen[t].reserve(kCalls);
      // Raw pointers are enough to compare: the store keeps the instance alive, so its address
      // cannot be reused, and no reference is left over to disturb the use count checked below.
      for (int i = 0; i < kCalls; ++i) seen[t].push_back(Apple::getInstance(name).get());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Apple*> distinct;
  for (const auto& v : seen) distinct.insert(v.begin(), v.end());
  // Stops the test on failure, since the code below relies on there being exactly one instance.
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_EQ(Apple::constructed, before + 1);
  auto held = Apple::getInstance(name);
  EXPECT_EQ(held.get(), *distinct.begin());
  EXPECT_EQ(held.use_count(), 2);  // the store's reference and ours: no copy leaked
  EXPECT_TRUE(Apple::deleteInstance(name));
}

TEST(BrakkenModule, ForwardsToTheTypesStaticOperations) {
  IBrakkenModule& module = BrakkenModule<Apple>::instance();
  EXPECT_EQ(&BrakkenModule<Apple>::instance(), &module);
  auto a = module.getInstance("module-a");
  EXPECT_EQ(a, Apple::getInstance(std::string("module-a")));
  EXPECT_NE(module.getInstance("module-b"), a);

  auto p = std::make_shared<Apple>();
  EXPECT_TRUE(module.addInstance("module-a", p));
  EXPECT_EQ(Apple::getInstance("module-a"), p);
  EXPECT_TRUE(Apple::addInstance(std::string("module-a"), std::make_shared<Apple>()));
  EXPECT_NE(Apple::getInstance("module-a"), p);

  EXPECT_TRUE(module.deleteInstance("module-a"));
  EXPECT_FALSE(Apple::deleteInstance(std::string("module-a")));
  EXPECT_TRUE(Apple::deleteInstance(std::string("module-b")));

  // newInstance: fresh each time and stored nowhere.
  auto n1 = module.newInstance(), n2 = module.newInstance();
  EXPECT_NE(n1, n2);
  EXPECT_EQ(n1.use_count(), 1);
  EXPECT_FALSE(Apple::deleteInstance("module-a"));
}

TEST(BrakkenModule, AddingAnInstanceOfAnotherTypeStoresAnEmptyPointer) {
  IBrakkenModule& module = BrakkenModule<Apple>::instance();
  // The add succeeds although a Pear is no Apple: the name is taken, with an empty pointer behind
  // it. Gets then return null without creating an Apple, until the name is deleted.
  EXPECT_TRUE(module.addInstance("foreign", std::make_shared<Pear>()));
  EXPECT_EQ(module.getInstance("foreign"), nullptr);
  EXPECT_EQ(module.getInstance("foreign"), nullptr);
  EXPECT_TRUE(module.deleteInstance("foreign"));
  auto made = module.getInstance("foreign");
  EXPECT_NE(dynamic_cast<Apple*>(made.get()), nullptr);
  EXPECT_TRUE(module.deleteInstance("foreign"));
}

// Removing the store's reference destroys an instance that nobody else holds,
// once, also when its owner knows it only by the base type (the deleter then
// destroys it through the base).
TEST(ObjectFactory, RemovingTheLastReferenceDestroysTheInstance) {
  const int before = Apple::destroyed;
  ObjectFactory<Apple> factory;
  ASSERT_NE(factory.getObject("only"), nullptr);  // the store keeps the one reference
  EXPECT_EQ(Apple::destroyed, before);
  EXPECT_TRUE(factory.removeObject("only"));
  EXPECT_EQ(Apple::destroyed, before + 1);
  EXPECT_FALSE(factory.removeObject("only"));
  EXPECT_EQ(Apple::destroyed, before + 1);

  IBrakkenModule& module = BrakkenModule<Apple>::instance();
  IBrakkenModuleInstance* raw = new Apple;
  // The store takes over the object here. raw serves to compare addresses and dangles once the
  // instance is deleted below.
  ASSERT_TRUE(module.addInstance("held-by-base", std::shared_ptr<IBrakkenModuleInstance>(raw)));
  EXPECT_EQ(Apple::getInstance("held-by-base").get(), raw);
  EXPECT_EQ(Apple::destroyed, before + 1);
  EXPECT_TRUE(module.deleteInstance("held-by-base"));  // ObjectFactory<Apple>::removeObject
  EXPECT_EQ(Apple::destroyed, before + 2);
}

}  // namespace
