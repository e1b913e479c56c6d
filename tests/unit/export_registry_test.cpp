// Registration by name: every node lands at its name's table position, and a name that is not
// in the table, or one already taken, is refused where a test (and the attach log) sees it.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "module/export_registry.h"
#include "module/thunk.h"

namespace orb::xam {
namespace {

uint32_t CreateFileA_entry(uint32_t name) { return name; }

std::vector<std::string_view> RefusedNames() {
  std::vector<std::string_view> names;
  for (const ExportRegistration* node = RefusedExportRegistrations(); node != nullptr; node = node->next) {
    names.emplace_back(node->name, node->name_length);
  }
  return names;
}

bool IsRefused(const ExportRegistration* wanted) {
  for (const ExportRegistration* node = RefusedExportRegistrations(); node != nullptr; node = node->next) {
    if (node == wanted) return true;
  }
  return false;
}

TEST(ExportRegistry, TheModulesFamiliesAllFoundTheirPlaces) {
  EXPECT_EQ(RefusedExportRegistrations(), nullptr) << "refused: " << (RefusedNames().empty() ? "" : RefusedNames()[0]);
}

TEST(ExportRegistry, StrayAndDuplicateNamesAreRefused) {
  void (*thunk)(GuestContext*, uint8_t*) = [](GuestContext*, uint8_t*) {};
  static ExportRegistration stray{}, duplicate{};
  EXPECT_EQ(AddExportRegistration(&stray, "__imp__XamNoSuchExport", thunk), nullptr);
  EXPECT_EQ(AddExportRegistration(&duplicate, "__imp__XamAvatarInitialize", thunk), nullptr);
  EXPECT_TRUE(IsRefused(&stray));
  EXPECT_TRUE(IsRefused(&duplicate));
  EXPECT_EQ(std::string_view(stray.name, stray.name_length), "__imp__XamNoSuchExport");
}

GuestThunk RegisteredThunk(std::string_view name) {
  for (const ExportEntry& entry : BuildExportTable()) {
    if (std::string_view(entry.name, entry.name_length) == name) return entry.thunk;
  }
  return nullptr;
}

TEST(ExportRegistry, ShimTwinsRegisterBothNamesWithTheirOwnThunks) {
  // The file shims registered CreateFileA under both its names, each with its own thunk.
  const GuestThunk shim_thunk = RegisteredThunk("orbshim_CreateFileA");
  const GuestThunk imp_thunk = RegisteredThunk("__imp__CreateFileA");
  ASSERT_NE(shim_thunk, nullptr);
  ASSERT_NE(imp_thunk, nullptr);
  EXPECT_NE(shim_thunk, imp_thunk);
  // The names are taken now: a second twin registration is refused under both names.
  ORB_XAM_SHIM_EXPORT(CreateFileA);
  ExportRegistration& shim = kExportNode<"orbshim_CreateFileA", &CreateFileA_entry, ResultStyle::kWin32>;
  ExportRegistration& imp = kExportNode<"__imp__CreateFileA", &CreateFileA_entry, ResultStyle::kWin32>;
  EXPECT_EQ(std::string_view(shim.name, shim.name_length), "orbshim_CreateFileA");
  EXPECT_EQ(std::string_view(imp.name, imp.name_length), "__imp__CreateFileA");
  EXPECT_NE(shim.thunk, imp.thunk);
  EXPECT_TRUE(IsRefused(&shim));
  EXPECT_TRUE(IsRefused(&imp));
  EXPECT_EQ(RegisteredThunk("orbshim_CreateFileA"), shim_thunk);
}

TEST(ExportTable, IndicesFollowTheTable) {
  EXPECT_EQ(ExportIndex("__imp__XamAvatarInitialize"), 0u);
  EXPECT_EQ(ExportIndex("orbshim_lstrcatA"), kExportTable.size() - 1);
  EXPECT_EQ(ExportIndex("__imp__XamNoSuchExport"), kNoExportIndex);
  EXPECT_EQ(kExportTable[ExportIndex("__imp__CreateFileA")].family, ExportFamily::kFileShims);
}

}  // namespace
}  // namespace orb::xam
