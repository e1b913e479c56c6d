// The reference host's reader of title data resources (XDBF databases), and the test kit's
// writer of them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/endian.h"
#include "refhost/package_services.h"
#include "refhost/title_data.h"
#include "testkit/temp_dir.h"
#include "testkit/title_data_writer.h"

namespace orb::refhost {
namespace {

using testkit::TitleDataPlan;

// A complete small resource: one achievement (id 1, strings 1/2/3, image 1, 10 points), default
// language 1, title 0x12345678, and the English strings.
const char* const kSmallResourceHex =
    "584442460001000000000004000000040000000100000001000100000000584143480000000000000032000100000000"
    "58535443000000320000001000010000000058544844000000420000002c000300000000000000010000006e00000047"
    "000000b5ffffff4a58414348000000010000002e0001000100010002000300000001000a000000000000000000000000"
    "0000000000000000000058535443000000010000000c0000000158544844000000010000002812345678000000010001"
    "0000000000000000000000000000000000000000000058535452000000010000004300030001000b466972737420426c"
    "6f6f640002000c57696e206120726f756e642e0003001657696e206120726f756e6420746f20756e6c6f636b2e";

// Turns pairs of hex digits into bytes, so "58 44" gives 0x58, 0x44. The string is taken by value
// because the spaces are erased from it in place.
std::vector<uint8_t> FromHex(std::string hex) {
  std::erase(hex, ' ');
  std::vector<uint8_t> out;
  // The bound i + 1 < size keeps substr on whole pairs; a lone last digit would be dropped, and a
  // character that is no hex digit at the start of a pair makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The plan that has to build exactly kSmallResourceHex. The other tests change a copy of it, so a
// new value here also needs new bytes in the hex.
TitleDataPlan SmallPlan() {
  TitleDataPlan plan;
  plan.achievements = {{.id = 1, .label = 1, .description = 2, .unachieved = 3, .image_id = 1, .gamerscore = 10}};
  plan.default_language = 1;
  plan.title_id = 0x12345678;
  // Strings are keyed by language, then by id. Ids 1, 2 and 3 are the ones the achievement above
  // names as label, description and unachieved text.
  plan.strings[1] = {{1, "First Blood"}, {2, "Win a round."}, {3, "Win a round to unlock."}};
  return plan;
}

TEST(TitleDataTest, TheWriterBuildsTheSmallResourceByteForByte) {
  const std::vector<uint8_t> expected = FromHex(kSmallResourceHex);
  // Checked before the contents, so that a slip in the hex text shows as a wrong length rather
  // than as a writer that differs. The truncation and damage tests run over the same 0x11D (285)
  // bytes.
  ASSERT_EQ(expected.size(), 0x11Du);
  EXPECT_EQ(testkit::BuildTitleData(SmallPlan()), expected);
}

TEST(TitleDataTest, TheSmallResourceReadsBack) {
  auto data = ParseTitleData(FromHex(kSmallResourceHex));
  ASSERT_TRUE(data) << data.error().message;
  kernel::ITitleData& d = **data;
  EXPECT_TRUE(d.IsValid());
  EXPECT_EQ(d.GetTitleId(), 0x12345678u);
  ASSERT_EQ(d.GetAchievements().size(), 1u);
  // A row is handed out as the raw big-endian bytes of the resource, so each field is loaded by
  // its offset: id at 0, image id at 8, gamerscore at 12. The values are those of SmallPlan.
  const uint8_t* row = d.GetAchievements()[0].bytes;
  EXPECT_EQ(LoadBe<uint16_t>(row), 1u);
  EXPECT_EQ(LoadBe<uint32_t>(row + 8), 1u);
  EXPECT_EQ(LoadBe<uint16_t>(row + 12), 10u);
  EXPECT_EQ(d.GetString(1, 1), "First Blood");
  EXPECT_EQ(d.GetString(1, 3), "Win a round to unlock.");
  // A missing id and a missing language both give an empty string. GetString does not fall back to
  // another language; a caller gets that by asking GetLocale first.
  EXPECT_EQ(d.GetString(1, 9), "");
  EXPECT_EQ(d.GetString(3, 1), "");
  EXPECT_EQ(d.GetLocale(1), 1u);
  EXPECT_EQ(d.GetLocale(3), 1u);  // no German table: the default language
  // The achievement names image 1 but the plan stores no image, which is an empty answer and no
  // reason to refuse the resource.
  EXPECT_TRUE(d.GetImage(1).empty());
}

TEST(TitleDataTest, LocalesImagesAndTrailingNuls) {
  TitleDataPlan plan = SmallPlan();
  plan.default_language = 4;
  // The length 13 takes in the 11 letters and both NULs; without it the string would end at the
  // first NUL and there would be nothing to trim. GetString must return the 11 letters alone.
  plan.strings[3] = {{1, std::string("Erstes Blut\0\0", 13)}, {2, "x"}, {3, "y"}};
  // This table lacks strings 2 and 3, and the resource is still accepted.
  plan.strings[4] = {{1, "Premier sang"}};
  plan.images[1] = {0x89, 'P', 'N', 'G'};
  auto data = ParseTitleData(testkit::BuildTitleData(plan));
  ASSERT_TRUE(data) << data.error().message;
  // Language 3 has its own table and is kept; language 2 has none and becomes the default, 4.
  EXPECT_EQ((*data)->GetLocale(3), 3u);
  EXPECT_EQ((*data)->GetLocale(2), 4u);
  EXPECT_EQ((*data)->GetString(3, 1), "Erstes Blut");
  EXPECT_EQ((*data)->GetImage(1), plan.images[1]);
  // A default language without a table of its own falls back to English.
  plan.default_language = 5;
  data = ParseTitleData(testkit::BuildTitleData(plan));
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)->GetLocale(2), 1u);
}

TEST(TitleDataTest, EveryTruncationIsRefused) {
  const std::vector<uint8_t> whole = FromHex(kSmallResourceHex);
  // Sizes run from 0 to 0x11C. The full size is left out, as that one parses.
  for (size_t size = 0; size < whole.size(); ++size) {
    auto data = ParseTitleData(std::span<const uint8_t>(whole.data(), size));
    ASSERT_FALSE(data) << size;
    EXPECT_EQ(data.error().kind(), ErrorCode::kCorrupt) << size;
  }
}

// Each section cut short inside an entry that is itself in bounds.
TEST(TitleDataTest, EverySectionCutShortIsRefused) {
  // Works on the list of entries rather than on finished bytes: BuildXdbf lays out the shortened
  // list anew, so it is the checks inside a section that have to notice the cut.
  const std::vector<testkit::XdbfEntry> entries = testkit::TitleDataEntries(SmallPlan());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The last cut equals the entry's size and leaves it empty. A fresh copy of the list is cut
    // each time, so one section at a time is short.
    for (size_t cut = 1; cut <= entries[i].data.size(); ++cut) {
      std::vector<testkit::XdbfEntry> cut_entries = entries;
      cut_entries[i].data.resize(entries[i].data.size() - cut);
      auto data = ParseTitleData(testkit::BuildXdbf(cut_entries));
      EXPECT_FALSE(data) << "entry " << i << " cut by " << cut;
    }
  }
}

TEST(TitleDataTest, HostileHeadersCountsAndIdsAreRefused) {
  const std::vector<uint8_t> good = FromHex(kSmallResourceHex);
  struct Case {
    const char* what;
    // Where the bytes are written, counted from the start of the small resource. 0x18 + 0x0A and
    // 0x18 + 0x0E, for example, are the offset and the length of the same entry.
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"the little-endian magic", 0x00, {'F', 'B', 'D', 'X'}},
      {"more entries in use than the table holds", 0x0C, {0, 0, 0, 5}},
      {"more free records in use than the table holds", 0x14, {0, 0, 0, 2}},
      {"a table capacity past the end", 0x08, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"an entry offset past the end", 0x18 + 0x0A, {0xFF, 0xFF, 0xFF, 0xF0}},
      {"an entry length past the end", 0x18 + 0x0E, {0x7F, 0xFF, 0xFF, 0xFF}},
      {"an achievement count past its section", 0x74, {0x00, 0x02}},
      {"a string count past its section", 0xE2, {0x00, 0x04}},
      {"a string length past its section", 0xE6, {0x00, 0x50}},
      {"an achievement label that no table holds", 0x78, {0x00, 0x09}},
      {"a section without its magic", 0x68, {'X', 'A', 'C', 'X'}},
      {"a string table that is no language", 0x4E + 0x02, {0, 0, 0, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    // Overwrites in place and leaves the size alone, so the refusal comes from the changed field
    // and not from a truncation. An offset plus its bytes must stay below 0x11D.
    std::memcpy(bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
    auto data = ParseTitleData(bytes);
    ASSERT_FALSE(data) << c.what;
    EXPECT_EQ(data.error().kind(), ErrorCode::kCorrupt) << c.what;
  }
}

// Every single byte set to 0x00 and to 0xFF: an answer (either way), never a crash.
TEST(TitleDataTest, SingleByteDamageNeverCrashes) {
  const std::vector<uint8_t> good = FromHex(kSmallResourceHex);
  size_t refused = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    // Where the byte already holds the value, the resource is undamaged and is accepted, so the
    // loop cannot demand a refusal each time.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
      std::vector<uint8_t> bytes = good;
      bytes[at] = value;
      auto data = ParseTitleData(bytes);
      if (!data) {
        ++refused;
        continue;
      }
      // Accepting a damaged resource is allowed, but then it must also be usable: each row's
      // label, at offset 2, is looked up the way a caller would, through GetLocale.
      for (const kernel::TitleAchievementRow& row : (*data)->GetAchievements()) {
        (void)(*data)->GetString((*data)->GetLocale(1), LoadBe<uint16_t>(row.bytes + 2));
      }
    }
  }
  // Guards the loop itself: a reader that accepted whatever it was given would otherwise pass.
  EXPECT_GT(refused, 0u);
}

TEST(TitleDataTest, PackageServicesReadResourcesAndFiles) {
  PackageServices packages;
  // No resource at all is kNotFound, while bytes that are there but do not parse are kCorrupt;
  // callers can tell the two apart.
  auto none = packages.ReadTitleData(nullptr, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorCode::kNotFound);
  const uint8_t junk[16] = {};
  auto read = packages.ReadTitleData(junk, sizeof(junk));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorCode::kCorrupt);

  testkit::TempDir dir;
  EXPECT_FALSE(packages.OpenTitleData(dir.path() / "missing.xdbf"));
  const std::vector<uint8_t> bytes = testkit::BuildTitleData(SmallPlan());
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before it is opened below. Binary mode keeps bytes equal to a newline from being
  // translated on Windows.
  std::ofstream(dir.path() / "title.xdbf", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto opened = packages.OpenTitleData(dir.path() / "title.xdbf");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->GetString(1, 2), "Win a round.");
  auto resource = packages.ReadTitleData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_TRUE(resource);
  EXPECT_EQ((*resource)->GetTitleId(), 0x12345678u);
}

}  // namespace
}  // namespace orb::refhost
