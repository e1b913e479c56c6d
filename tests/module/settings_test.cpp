// Runtime settings: the lookup at LoadSettings and its errors.
#include <gtest/gtest.h>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Breaks one setting in the host's registry, calls LoadSettings again and checks that the error
// names that setting. A missing setting and a mistyped one share code 12 and differ in the
// message.
class SettingsTest : public TitleFixture {};

TEST_F(SettingsTest, MissingSettingIsNamedInTheError) {
  ASSERT_TRUE(host().settings.Unregister("kernel.net_log"));
  auto loaded = module().module()->LoadSettings();
  // Has to hold before error() is read, since only a failed result carries one.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, 12);
  EXPECT_EQ(loaded.error().message, "the setting kernel.net_log is not registered");
  EXPECT_EQ(loaded.error().value, 0u);
}

TEST_F(SettingsTest, MistypedSettingIsNamedInTheError) {
  ASSERT_TRUE(host().settings.Unregister("kernel.user_country"));
  // The name is registered again, so the lookup finds it and fails on its type.
  ASSERT_TRUE(host().settings.Register("kernel.user_country", SettingType::kBool, "wrong"));
  auto loaded = module().module()->LoadSettings();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, 12);
  EXPECT_EQ(loaded.error().message, "the setting kernel.user_country has an unexpected type");
}

}  // namespace
}  // namespace orb::testkit
