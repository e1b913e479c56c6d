// Package manifests: the text an install writes and the lenient reading of what is on disk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "content/package_manifest.h"

namespace orb::xam {
namespace {

// A failed parse is recorded as a test failure and a default PackageInfo is returned, so the
// caller's later checks still run instead of dereferencing an empty result.
PackageInfo Read(std::string_view text) {
  auto info = ParseManifestText(text, "test.package.toml");
  EXPECT_TRUE(info) << info.error().message;
  return info ? *info : PackageInfo{};
}

TEST(PackageManifestTest, WrittenFactsReadBack) {
  PackageInfo info;
  info.title_id = 0x4F524258;
  info.content_type = 2;
  info.license_mask = 0xFFFFFFFF;
  info.display_names = {{1, u"Map pack"}, {12, u"Карты"}};
  info.description = u"Four \"new\" maps";
  info.publisher = u"Orb";
  // Gives each of the 20 bytes its own value, 0xA0 up to 0xB3, so a swapped, dropped or lower-case
  // digit pair would show in the 40 digits expected below.
  for (size_t i = 0; i < info.content_id.size(); ++i) info.content_id[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string text = WriteManifestText(info, std::filesystem::path("/dlc/map pack.pkg"));
  EXPECT_NE(text.find("content_id = 'A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3'"), std::string::npos) << text;
  const PackageInfo back = Read(text);
  EXPECT_EQ(back.title_id, info.title_id);
  EXPECT_EQ(back.content_type, 2u);
  EXPECT_EQ(back.license_mask, 0xFFFFFFFFu);
  EXPECT_EQ(back.display_names, info.display_names);
  EXPECT_EQ(back.description, info.description);
  EXPECT_EQ(back.publisher, info.publisher);
  EXPECT_EQ(back.content_id, info.content_id);
  EXPECT_EQ(back.source, std::filesystem::path("/dlc/map pack.pkg"));
  // With no source path the key is left out altogether, not written as an empty string.
  EXPECT_EQ(WriteManifestText(info, std::nullopt).find("source"), std::string::npos);
}

TEST(PackageManifestTest, ContentIdsOfAnotherLengthAreZero) {
  struct Case {
    std::string_view digits;
    uint8_t first, second;
  };
  const Case cases[] = {
      {"0102030405060708090A0B0C0D0E0F101112131", 0, 0},    // 39 characters
      {"0102030405060708090A0B0C0D0E0F10111213141", 0, 0},  // 41
      {"x1F2030405060708090A0B0C0D0E0F1011121314", 0, 0xF2},  // first digit bad: the byte stays 0
      {"1x02030405060708090A0B0C0D0E0F1011121314", 1, 2},     // second bad: the first digit alone
  };
  for (const Case& c : cases) {
    // Twenty bytes need exactly 40 digits. A wrong length zeroes the whole id, while a bad digit
    // spoils only its own pair: "x1F2..." splits into "x1", which gives 0, and "F2", which is
    // still read as 0xF2.
    const PackageInfo info = Read(fmt::format("content_id = '{}'", c.digits));
    EXPECT_EQ(info.content_id[0], c.first) << c.digits;
    EXPECT_EQ(info.content_id[1], c.second) << c.digits;
  }
  // A number where the digits should be also gives the zero id, and the manifest still parses.
  EXPECT_EQ(Read("content_id = 12").content_id, (std::array<uint8_t, 20>{}));
}

TEST(PackageManifestTest, DisplayNameKeysAreReadLeniently) {
  const PackageInfo info = Read(R"(
[display_names]
257 = "wraps to one"
3abc = "three"
x = "no digit"
4294967296 = "past 32 bits"
5 = 7
)");
  // Comparing the whole map also proves what was dropped. 257 is kept modulo 256 as 1, and "3abc"
  // counts by its leading digit. Had 4294967296 wrapped in the same way, there would be an entry
  // under 0; key 5 is missing because its value is not a string.
  EXPECT_EQ(info.display_names, (std::map<uint8_t, std::u16string>{{1, u"wraps to one"}, {3, u"three"}}));
  // Two keys of one language: the first read is kept.
  EXPECT_EQ(Read("display_names = { 1 = 'one', 257 = 'late' }").display_names.at(1), u"one");
}

TEST(PackageManifestTest, OtherKindsOfValuesGiveZeroOrEmpty) {
  const PackageInfo info = Read("title_id = 4.0\ncontent_type = true\nlicense_mask = 'x'\n"
                                "description = 5\npublisher = 'P'\nsource = 3\n");
  // Numeric fields convert where they can: 4.0 becomes 4 and true becomes 1, but a string gives 0.
  EXPECT_EQ(info.title_id, 4u);
  EXPECT_EQ(info.content_type, 1u);
  EXPECT_EQ(info.license_mask, 0u);
  EXPECT_EQ(info.description, u"");
  EXPECT_EQ(info.publisher, u"P");
  EXPECT_FALSE(info.source);
  // Leniency covers values of the wrong kind, not broken syntax: the unclosed array fails the
  // whole parse.
  EXPECT_FALSE(ParseManifestText("title_id = [", "bad.toml"));
}

TEST(PackageManifestTest, AShortHeaderIsRefused) {
  const std::vector<uint8_t> header(0x1000);
  auto info = ParsePackageHeader(header);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), ErrorCode::kCorrupt);
}

}  // namespace
}  // namespace orb::xam
