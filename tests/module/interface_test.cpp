// The module's entry functions and interface handshake, through the loaded library.
#include <gtest/gtest.h>

#include <cstring>

#include "host/xam.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Checks which interfaces the loaded library hands out by name and version, how its module object
// answers queries, and which descriptors it lists. The tests work on one shared module and need no
// running title. Where the arguments matter, such as a null name or a short buffer, they fetch the
// library's entry point and call it directly.
refhost::LoadedModule& Module() { return SharedModule(); }

TEST(ModuleInterfaces, CreateInterfaceAnswersByNameAndVersion) {
  struct Case {
    const char* name;
    int32_t version;
    bool answered;
  };
  // A version has to match exactly, in both directions: IXAMLanguage answers 2 but not the older
  // 1, and IXAMTitleLifecycle answers 2 but not the newer 3.
  const Case cases[] = {
      {"orb::IModule", 2, true},
      {"orb::IModule", 1, false},
      {"orb::xam::IXAMExports", 1, true},
      {"orb::xam::IXAMExports", 2, false},
      {"orb::xam::IXAMLanguage", 2, true},
      {"orb::xam::IXAMLanguage", 1, false},
      {"orb::xam::IXAMTitleServices", 2, true},
      {"orb::xam::IXAMTitleLifecycle", 2, true},
      {"orb::xam::IXAMTitleLifecycle", 3, false},
      {"orb::xam::IXAMExportsX", 1, false},  // right prefix, wrong length
      {"orb::xam::IXAMExport", 1, false},
      {"orb::xam::ixamexports", 1, false},  // names compare byte for byte
      {"", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Module().CreateInterface(c.name, c.version) != nullptr, c.answered) << c.name << " " << c.version;
  }
}

TEST(ModuleInterfaces, CreateInterfaceWithoutANameAnswersNothing) {
  auto* fn = reinterpret_cast<OrbCreateInterfaceFn>(SharedModule().EntryPoint("OrbCreateInterface"));
  ASSERT_NE(fn, nullptr);
  // Version 2 is the one that answers for orb::IModule, so the null result here comes from the
  // missing name and not from the version.
  EXPECT_EQ(fn(nullptr, 2), nullptr);
  EXPECT_EQ(fn(nullptr, 1), nullptr);
}

TEST(ModuleInterfaces, TheModuleObjectIsOneObjectAndQueryInterfaceDoesNotAnswerIModule) {
  IInterface* first = Module().CreateInterface("orb::IModule", 2);
  IInterface* second = Module().CreateInterface("orb::IModule", 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  auto* module = static_cast<IModule*>(first);
  // CreateInterface has just answered this same name and version; a caller that already holds the
  // module gets null for it.
  EXPECT_EQ(module->QueryInterface("orb::IModule", 2), nullptr);
  EXPECT_EQ(module->QueryInterface("orb::xam::IXAMExports", 1), Module().CreateInterface("orb::xam::IXAMExports", 1));
  // Lifecycle and title services are two bases of one object: distinct interface pointers.
  EXPECT_NE(module->QueryInterface("orb::xam::IXAMTitleLifecycle", 2), nullptr);
  // Casting to void* compares the returned addresses themselves, whatever interface type the
  // pointers are declared with.
  EXPECT_NE(static_cast<void*>(module->QueryInterface("orb::xam::IXAMTitleLifecycle", 2)),
            static_cast<void*>(module->QueryInterface("orb::xam::IXAMTitleServices", 2)));
}

TEST(ModuleInterfaces, GetNameIsExactlyOrbxam) {
  auto* module = static_cast<IModule*>(Module().CreateInterface("orb::IModule", 2));
  ASSERT_NE(module, nullptr);
  const std::string_view name = module->GetName();
  // The view carries its own length, so a terminator counted by mistake would make it 7 and fail
  // here.
  EXPECT_EQ(name.size(), 6u);
  EXPECT_EQ(name, "orbxam");
}

TEST(ModuleInterfaces, EnumerateCountsFiveAndCopiesUpToCapacity) {
  const std::vector<InterfaceDescriptor> all = Module().EnumerateInterfaces();
  // This must stop the test on a mismatch: the loop below runs to all.size() and would index past
  // the five expected entries.
  ASSERT_EQ(all.size(), 5u);
  const std::pair<std::string_view, uint32_t> expected[] = {
      {"orb::IModule", 2},
      {"orb::xam::IXAMTitleLifecycle", 2},
      {"orb::xam::IXAMTitleServices", 2},
      {"orb::xam::IXAMLanguage", 2},
      {"orb::xam::IXAMExports", 1},
  };
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].name, expected[i].first);
    EXPECT_EQ(all[i].version, expected[i].second);
    // Only the exports interface carries flag 1; the other four have 0.
    EXPECT_EQ(all[i].flags, expected[i].first == "orb::xam::IXAMExports" ? 1u : 0u) << all[i].name;
  }
}

TEST(ModuleInterfaces, EnumerateWithZeroCapacityWritesNothingAndPartialCapacityCopiesThePrefix) {
  // Through the library's own entry point: the loader calls it with capacity 0 then full.
  InterfaceDescriptor sentinel{"untouched", 77, 77};
  // Recognisable values in all five slots show which ones the call wrote.
  InterfaceDescriptor out[5] = {sentinel, sentinel, sentinel, sentinel, sentinel};
  auto* fn = reinterpret_cast<OrbEnumerateInterfacesFn>(SharedModule().EntryPoint("OrbEnumerateInterfaces"));
  ASSERT_NE(fn, nullptr);
  // With capacity 0 the buffer may be null, and the answer is the count a caller needs to size its
  // array.
  EXPECT_EQ(fn(nullptr, 0), 5u);
  // The result is the total, 5, and not the 3 copied, so a caller can tell that its buffer was too
  // small.
  EXPECT_EQ(fn(out, 3), 5u);
  EXPECT_STREQ(out[0].name, "orb::IModule");
  EXPECT_STREQ(out[1].name, "orb::xam::IXAMTitleLifecycle");
  EXPECT_STREQ(out[2].name, "orb::xam::IXAMTitleServices");
  // Index 3 is the first slot beyond the capacity of 3 and must keep its old contents.
  EXPECT_STREQ(out[3].name, "untouched");
  EXPECT_EQ(out[3].version, 77u);
}

TEST(ModuleInterfaces, RequiredAndProvidedDescriptors) {
  auto* module = static_cast<IModule*>(Module().CreateInterface("orb::IModule", 2));
  const auto required = module->GetRequiredInterfaces();
  ASSERT_EQ(required.size(), 2u);
  EXPECT_STREQ(required[0].name, "orb::ISettingsRegistry");
  EXPECT_EQ(required[0].version, 1u);
  EXPECT_STREQ(required[1].name, "orb::ILogger");
  EXPECT_EQ(required[1].version, 2u);
  const auto provided = module->GetProvidedInterfaces();
  // Asserted before the reads below, which index the last of the four.
  ASSERT_EQ(provided.size(), 4u);
  EXPECT_STREQ(provided[3].name, "orb::xam::IXAMExports");
  EXPECT_EQ(provided[3].flags, 1u);
}

TEST(ModuleInterfaces, BuildIdentityIsStable) {
  auto* fn = reinterpret_cast<OrbBuildIdentityFn>(SharedModule().EntryPoint("OrbBuildIdentity"));
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn(), fn());
  // Only the module's name has to appear in the identity; the rest of the text is left open.
  EXPECT_NE(std::string_view(fn()).find("orbxam"), std::string_view::npos);
}

}  // namespace
}  // namespace orb::testkit
