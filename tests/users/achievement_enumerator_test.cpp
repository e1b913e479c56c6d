// The achievement and statistics enumerators as a title uses them: creation through the export
// table, batches through XamEnumerate.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "host/achievement_manager.h"
#include "testkit/console_codes.h"
#include "testkit/title_data_writer.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

using xam::AchievementDefinition;

// Creates achievement and statistics enumerators through the guest exports, drains them with
// XamEnumerate and reads the records back from guest memory at fixed offsets. Create leaves the
// buffer size and the handle in guest words whose addresses the fixture remembers, so it must run
// before anything is read, and a second Create replaces both. Achievements come either from
// definitions given to the manager or from title data placed in the module's resources, which
// takes a title restart.
constexpr uint64_t kProfileXuid = 0xB13EBABEBABEBABEull;
// The result once nothing is left, together with a count of 0; an empty list gives it on the very
// first call.
constexpr uint32_t kNoMore = 18;

// An item takes 36 bytes of fixed record, plus 464 bytes for text if at least one string is
// requested, so 500 in all. The record holds the id at 0, pointers to label, description and
// unachieved description at 4, 8 and 12, image id at 16, gamerscore at 20, unlock time at 24 and
// flags at 32.
class AchievementEnumeratorTest : public TitleFixture {
 protected:
  // Looked up on each call and not kept, because RestartTitle replaces the title that the manager
  // belongs to.
  xam::IAchievementManager& manager() { return *module().title_services()->GetAchievementManager(); }
  // Creates an achievement enumerator; returns the result and fills size and handle.
  uint32_t Create(uint32_t detail_flags, uint32_t per_call, uint32_t user = 0) {
    size_out_ = Alloc(4);
    handle_out_ = Alloc(4);
    // A marker that no expected size equals, so a refused call can be shown to have left the word
    // untouched.
    Write32(size_out_, 0xEEEEEEEE);
    return static_cast<uint32_t>(Call("__imp__XamUserCreateAchievementEnumerator", 0, user, kProfileXuid, detail_flags,
                                      0, per_call, size_out_, handle_out_));
  }
  uint32_t size() { return Read32(size_out_); }
  uint32_t handle() { return Read32(handle_out_); }
  // One XamEnumerate; returns the result and the item count.
  std::pair<uint32_t, uint32_t> Enumerate(uint32_t h, uint32_t buffer, uint32_t buffer_size) {
    const uint32_t returned = Alloc(4);
    // The last argument is the overlapped; with 0 the call completes before it returns and the
    // count can be read at once.
    const uint32_t result = static_cast<uint32_t>(Call("__imp__XamEnumerate", h, 0, buffer, buffer_size, returned, 0));
    return {result, Read32(returned)};
  }
  // Makes fields that follow from the id, so a record can be checked by its number alone: id 3 has
  // image 103 and gamerscore 15. Only id 3 carries a flag.
  void AddTen() {
    std::vector<AchievementDefinition> defs;
    for (uint32_t id = 1; id <= 10; ++id) {
      defs.push_back({.id = id, .label = fmt::format("Label {}", id), .description = fmt::format("Done {}", id),
                      .unachieved_description = "Locked", .image_id = 100 + id, .gamerscore = 5 * id,
                      .flags = id == 3 ? 0x8u : 0u});
    }
    // A failed ASSERT leaves just this helper; the calling test would carry on without the
    // definitions.
    ASSERT_TRUE(manager().AddDefinitions(defs));
  }

  uint32_t size_out_ = 0, handle_out_ = 0;
};

TEST_F(AchievementEnumeratorTest, NoDefinitionsAndNoTitleDataEnumerateNothing) {
  ASSERT_EQ(Create(7, 4), 0u);
  // Detail flags 7 request all three strings, so four items need 4 × 500 = 2000 bytes. The size
  // follows from the request, not from how many achievements exist.
  EXPECT_EQ(size(), 4u * 500);
  const uint32_t buffer = Alloc(size());
  EXPECT_EQ(Enumerate(handle(), buffer, size()), std::make_pair(kNoMore, 0u));
}

TEST_F(AchievementEnumeratorTest, BadArgumentsAreRefusedBeforeTheSizeIsWritten) {
  EXPECT_EQ(Create(7, 0), kInvalidParameter);
  EXPECT_EQ(size(), 0xEEEEEEEEu);
  // The third argument is the user index: 4 is refused with otherwise good arguments.
  EXPECT_EQ(Create(7, 4, 4), kInvalidParameter);
  EXPECT_EQ(size(), 0xEEEEEEEEu);
  const uint32_t word = Alloc(4);
  // Called directly because the helper always passes both output addresses; here first the size
  // pointer and then the handle pointer is null.
  EXPECT_EQ(Call("__imp__XamUserCreateAchievementEnumerator", 0, 0, 0, 0, 0, 4, 0, word), kInvalidParameter);
  EXPECT_EQ(Call("__imp__XamUserCreateAchievementEnumerator", 0, 0, 0, 0, 0, 4, word, 0), kInvalidParameter);
}

TEST_F(AchievementEnumeratorTest, TenEntriesFourPerCallWithUnlockState) {
  AddTen();
  // Must come before Create, since the enumerator copies the unlock state when it is made.
  ASSERT_EQ(manager().Unlock(6, false), xam::UnlockResult::kNewlyUnlocked);
  const uint64_t time = *manager().GetUnlockTime(6);
  ASSERT_EQ(Create(0, 4), 0u);
  EXPECT_EQ(size(), 4u * 36);
  const uint32_t buffer = Alloc(size());
  uint32_t next = 1;
  // Ten entries at four per call arrive as 4, 4 and 2. The ids run on across the calls while each
  // batch starts again at the front of the buffer.
  for (uint32_t expected : {4u, 4u, 2u}) {
    ASSERT_EQ(Enumerate(handle(), buffer, size()), std::make_pair(0u, expected));
    for (uint32_t i = 0; i < expected; ++i, ++next) {
      const uint32_t record = buffer + 36 * i;
      EXPECT_EQ(Read32(record), next);
      for (uint32_t pointer : {4u, 8u, 12u}) EXPECT_EQ(Read32(record + pointer), 0u) << next;  // detail flags 0
      EXPECT_EQ(Read32(record + 16), 100 + next);
      EXPECT_EQ(Read32(record + 20), 5 * next);
      const bool unlocked = next == 6;
      // The 64-bit unlock time is stored low word first, at 24, with the high word at 28; it stays
      // 0 for a locked entry.
      EXPECT_EQ(Read32(record + 24), unlocked ? static_cast<uint32_t>(time) : 0u);
      EXPECT_EQ(Read32(record + 28), unlocked ? static_cast<uint32_t>(time >> 32) : 0u);
      // An unlock adds 0x30000 to the definition's own flags: id 3 reads 0x8, id 6 reads 0x30000,
      // the others 0.
      EXPECT_EQ(Read32(record + 32), (next == 3 ? 0x8u : 0u) | (unlocked ? 0x30000u : 0u));
    }
  }
  EXPECT_EQ(Enumerate(handle(), buffer, size()), std::make_pair(kNoMore, 0u));
}

TEST_F(AchievementEnumeratorTest, TheEnumeratorIsASnapshot) {
  AddTen();
  ASSERT_EQ(Create(0, 10), 0u);
  manager().Unlock(1, false);
  const uint32_t buffer = Alloc(size());
  ASSERT_EQ(Enumerate(handle(), buffer, size()).second, 10u);
  // Offset 32 is the flags word of the first record. It would read 0x30000 if the unlock made
  // after Create were seen.
  EXPECT_EQ(Read32(buffer + 32), 0u);
}

TEST_F(AchievementEnumeratorTest, StringsFollowTheFixedRecordsWithinTheirBudget) {
  ASSERT_TRUE(manager().AddDefinition({.id = 1, .label = "Alpha", .description = "Beta", .unachieved_description = "Gamma"}));
  // 300 characters take 602 bytes, more than one item's 464: the label gets no string, the
  // shorter texts after it still fit.
  ASSERT_TRUE(manager().AddDefinition({.id = 2, .label = std::string(300, 'x'), .description = "d", .unachieved_description = "u"}));
  // The bits request label (1), description (2) and unachieved description (4). Room is made for
  // three items although only two are defined.
  ASSERT_EQ(Create(1 | 2 | 4, 3), 0u);
  const uint32_t buffer = Alloc(size());
  ASSERT_EQ(Enumerate(handle(), buffer, size()), std::make_pair(0u, 2u));
  // Strings start after three fixed records even though two came back.
  const uint32_t strings = buffer + 3 * 36;
  EXPECT_EQ(Read32(buffer + 4), strings);
  EXPECT_EQ(ReadWString(Read32(buffer + 4)), u"Alpha");
  // "Alpha" takes five characters and a terminator at 2 bytes each, so the next string starts 12
  // bytes on.
  EXPECT_EQ(Read32(buffer + 8), strings + 12);
  EXPECT_EQ(ReadWString(Read32(buffer + 8)), u"Beta");
  EXPECT_EQ(ReadWString(Read32(buffer + 12)), u"Gamma");
  // Budget 2 × 464 = 928; the first entry used 12 + 10 + 12 = 34, so 894 are left: the long
  // label (602) fits here. A one-item batch shows the refusal.
  EXPECT_EQ(ReadWString(Read32(buffer + 36 + 4)), std::u16string(300, u'x'));

  ASSERT_EQ(Create(1 | 2 | 4, 1), 0u);
  const uint32_t single = Alloc(size());
  ASSERT_EQ(Enumerate(handle(), single, size()).second, 1u);
  // The first call returned entry 1; this one overwrites it in the same buffer with entry 2, the
  // one with the long label.
  ASSERT_EQ(Enumerate(handle(), single, size()).second, 1u);
  EXPECT_EQ(Read32(single), 2u);
  EXPECT_EQ(Read32(single + 4), 0u);  // 602 > 464
  // The refused label used up no space, so the description is the first string after the single
  // fixed record.
  EXPECT_EQ(Read32(single + 8), single + 36);
  EXPECT_EQ(ReadWString(Read32(single + 8)), u"d");
  EXPECT_EQ(ReadWString(Read32(single + 12)), u"u");
}

TEST_F(AchievementEnumeratorTest, ThroughAnOverlappedTheStringsPointIntoTheGuestBuffer) {
  ASSERT_TRUE(manager().AddDefinition({.id = 4, .label = "Late", .description = "Written by a worker"}));
  ASSERT_EQ(Create(1 | 2, 2), 0u);
  const uint32_t buffer = Alloc(size());
  auto event = host().objects.CreateEvent(true, false);
  ASSERT_TRUE(event);
  const uint32_t ov = NewOverlapped(*event);
  // With an overlapped the call answers 997 and not 0, and the count pointer is 0 because the
  // count is delivered through the overlapped result. The buffer must not be read before that
  // result is in.
  ASSERT_EQ(Call("__imp__XamEnumerate", handle(), 0, buffer, size(), 0, ov), 997u);
  const uint32_t length = Alloc(4);
  ASSERT_EQ(Call("__imp__XamGetOverlappedResult", ov, length, 1), 0u);
  EXPECT_EQ(Read32(length), 1u);
  // The string pointers have to be addresses in the caller's buffer. Strings start after both
  // requested records, at 2 × 36 = 72, although only one is filled.
  EXPECT_EQ(Read32(buffer + 4), buffer + 2 * 36);
  EXPECT_EQ(ReadWString(Read32(buffer + 4)), u"Late");
  EXPECT_EQ(ReadWString(Read32(buffer + 8)), u"Written by a worker");
}

TEST_F(AchievementEnumeratorTest, OnlyTheRequestedStringsAreWritten) {
  ASSERT_TRUE(manager().AddDefinition({.id = 1, .label = "L", .description = "D", .unachieved_description = "U"}));
  ASSERT_EQ(Create(2, 1), 0u);
  // One requested string already costs the full 500 bytes, the same as all three.
  EXPECT_EQ(size(), 500u);
  const uint32_t buffer = Alloc(size());
  ASSERT_EQ(Enumerate(handle(), buffer, size()).second, 1u);
  EXPECT_EQ(Read32(buffer + 4), 0u);
  EXPECT_EQ(ReadWString(Read32(buffer + 8)), u"D");
  EXPECT_EQ(Read32(buffer + 12), 0u);
}

TEST_F(AchievementEnumeratorTest, TheTitlesOwnTableIsUsedWithoutDefinitions) {
  TitleDataPlan plan;
  // Label, description and unachieved are string ids, looked up in the table of the chosen
  // language; both entries share texts 2 and 3.
  plan.achievements = {{.id = 1, .label = 1, .description = 2, .unachieved = 3, .image_id = 7, .gamerscore = 10, .flags = 0x8},
                       {.id = 2, .label = 4, .description = 2, .unachieved = 3, .image_id = 8, .gamerscore = 20}};
  plan.default_language = 1;
  plan.strings[1] = {{1, "First Blood"}, {2, "Win a round."}, {3, "Win a round to unlock."}, {4, "Second"}};
  plan.strings[3] = {{1, "Erstes Blut"}, {2, "Gewinne."}, {3, "Gewinne, um freizuschalten."}, {4, "Zweites"}};
  refhost::TitleOptions options = DefaultOptions();
  // The resource is found by the title id written as eight hex digits.
  options.module.resources["4F524258"] = BuildTitleData(plan);
  options.language = 3;
  // Resources and language belong to the options a title starts with. Handles and manager
  // references from before this call must not be used after it.
  RestartTitle(options);

  ASSERT_EQ(Create(7, 4), 0u);
  const uint32_t buffer = Alloc(size());
  ASSERT_EQ(Enumerate(handle(), buffer, size()), std::make_pair(0u, 2u));
  EXPECT_EQ(Read32(buffer), 1u);
  EXPECT_EQ(ReadWString(Read32(buffer + 4)), u"Erstes Blut");
  EXPECT_EQ(ReadWString(Read32(buffer + 12)), u"Gewinne, um freizuschalten.");
  EXPECT_EQ(Read32(buffer + 16), 7u);
  EXPECT_EQ(Read32(buffer + 20), 10u);
  EXPECT_EQ(Read32(buffer + 32), 0x8u);
  // The second record starts 36 bytes in.
  EXPECT_EQ(Read32(buffer + 36), 2u);
  EXPECT_EQ(ReadWString(Read32(buffer + 36 + 4)), u"Zweites");
  EXPECT_EQ(Read32(buffer + 36 + 20), 20u);

  // Definitions from the host take precedence over the title's table.
  ASSERT_TRUE(manager().AddDefinition({.id = 9, .label = "Host"}));
  ASSERT_EQ(Create(1, 4), 0u);
  ASSERT_EQ(Enumerate(handle(), buffer, size()), std::make_pair(0u, 1u));
  EXPECT_EQ(Read32(buffer), 9u);
}

TEST_F(AchievementEnumeratorTest, TitleServicesHandTheHostTheTitlesResource) {
  std::unique_ptr<kernel::ITitleData> data;
  // The default title carries no such resource, which is reported as an error of kind kNotFound.
  auto missing = module().title_services()->GetTitleResource(data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorCode::kNotFound);
  TitleDataPlan plan;
  plan.title_id = 0x4F524258;
  plan.strings[1] = {{1, "Name"}};
  refhost::TitleOptions options = DefaultOptions();
  options.module.resources["4f524258"] = BuildTitleData(plan);  // found ignoring case
  RestartTitle(options);
  ASSERT_TRUE(module().title_services()->GetTitleResource(data));
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->IsValid());
  EXPECT_EQ(data->GetTitleId(), 0x4F524258u);
  EXPECT_EQ(data->GetString(1, 1), "Name");
}

TEST_F(AchievementEnumeratorTest, HostileTitleDataGivesAnEmptyList) {
  TitleDataPlan plan;
  plan.achievements = {{.id = 1, .label = 1}};
  plan.strings[1] = {{2, "not the label"}};  // string 1 is nowhere
  refhost::TitleOptions options = DefaultOptions();
  options.module.resources["4F524258"] = BuildTitleData(plan);
  RestartTitle(options);
  // Creation still succeeds and reports a size; the unusable table shows only as an empty
  // enumeration.
  ASSERT_EQ(Create(7, 4), 0u);
  const uint32_t buffer = Alloc(size());
  EXPECT_EQ(Enumerate(handle(), buffer, size()), std::make_pair(kNoMore, 0u));
}

// A page starts with an 8-byte header: a count and the address of the views. Then come all the
// views of 16 bytes, all the rows of 48 and all the columns of 24, each kind packed together and
// not grouped by view. Views point to their row, rows to their columns.
class StatsEnumeratorTest : public TitleFixture {
 protected:
  // Specs of these column counts, view ids 0x10, 0x11, ...; column ids 0x100 + n.
  uint32_t Specs(const std::vector<uint32_t>& columns) {
    // A spec is 136 bytes: view id, column count and room for 64 column ids of 2 bytes, 4 + 4 +
    // 128. An empty list still gets a real address, so a refusal is due to the count and not to a
    // null pointer.
    const uint32_t specs = Alloc(136 * static_cast<uint32_t>(std::max<size_t>(columns.size(), 1)));
    for (size_t i = 0; i < columns.size(); ++i) {
      const uint32_t spec = specs + 136 * static_cast<uint32_t>(i);
      Write32(spec, 0x10 + static_cast<uint32_t>(i));
      Write32(spec + 4, columns[i]);
      // The count word may claim 65 columns, but no more than 64 ids are written, as the next one
      // would land outside the spec.
      for (uint32_t c = 0; c < std::min(columns[i], 64u); ++c) Write16(spec + 8 + 2 * c, static_cast<uint16_t>(0x100 + c));
    }
    return specs;
  }
  uint32_t Create(uint32_t rank_start, uint64_t pivot, uint32_t rows, const std::vector<uint32_t>& columns,
                  uint32_t spec_count) {
    size_out_ = Alloc(4);
    handle_out_ = Alloc(4);
    return static_cast<uint32_t>(Call("__imp__XamUserCreateStatsEnumerator", 0, rank_start, pivot, rows, spec_count,
                                      Specs(columns), size_out_, handle_out_));
  }
  uint32_t Create(uint32_t rank_start, uint64_t pivot, uint32_t rows, const std::vector<uint32_t>& columns) {
    return Create(rank_start, pivot, rows, columns, static_cast<uint32_t>(columns.size()));
  }
  // The single page: returns the result and the count.
  std::pair<uint32_t, uint32_t> Read(uint32_t buffer) {
    const uint32_t returned = Alloc(4);
    const uint32_t result = static_cast<uint32_t>(
        Call("__imp__XamEnumerate", Read32(handle_out_), 0, buffer, Read32(size_out_), returned, 0));
    return {result, Read32(returned)};
  }
  // Reads the name that belongs to a xuid from a one-row page. Start rank 0 makes the pivot a
  // xuid; the row's address is in the first view, 8 + 12 bytes in, and the name is at 24 in the
  // row. EXPECT is used because ASSERT cannot leave a function that returns a value.
  std::string Gamertag(uint64_t pivot) {
    EXPECT_EQ(Create(0, pivot, 1, {1}), 0u);
    const uint32_t buffer = Alloc(Read32(size_out_));
    EXPECT_EQ(Read(buffer), std::make_pair(0u, 1u));
    const uint32_t row = Read32(buffer + 8 + 12);
    EXPECT_EQ(Read64(row), pivot);
    return ReadString(row + 24);
  }
  uint32_t size_out_ = 0, handle_out_ = 0;
};

TEST_F(StatsEnumeratorTest, CountsOutsideTheirRangesAreRefused) {
  EXPECT_EQ(Create(0, 1, 1, std::vector<uint32_t>(11, 1)), kInvalidParameter);
  EXPECT_EQ(Create(0, 1, 101, {1}), kInvalidParameter);
  EXPECT_EQ(Create(0, 1, 0, {1}), kInvalidParameter);
  EXPECT_EQ(Create(0, 1, 1, {}, 0), kInvalidParameter);
  // The first spec is valid, so this also shows that the later ones are checked.
  EXPECT_EQ(Create(0, 1, 1, {2, 65}), kInvalidParameter);
  EXPECT_EQ(Call("__imp__XamUserCreateStatsEnumerator", 0, 0, 1, 1, 1, 0, Alloc(4), Alloc(4)), kInvalidParameter);
  // The largest accepted request: 100 rows and 10 specs of 64 columns each.
  EXPECT_EQ(Create(0, 1, 100, std::vector<uint32_t>(10, 64)), 0u);
}

TEST_F(StatsEnumeratorTest, AByXuidPageHoldsTheRequestedRow) {
  ASSERT_EQ(Create(0, 0x4142430000000000ull, 3, {2, 0, 1}), 0u);
  // Views with 2, 0 and 1 columns and three rows each: 8 + 304 + 160 + 232 = 704 bytes.
  EXPECT_EQ(Read32(size_out_), 8u + (16 + 3 * (48 + 48)) + (16 + 3 * 48) + (16 + 3 * (48 + 24)));
  const uint32_t buffer = Alloc(Read32(size_out_));
  // Filling the buffer first proves that the zeros expected below were written by the call.
  std::memset(Host(buffer), 0xCC, Read32(size_out_));
  ASSERT_EQ(Read(buffer), std::make_pair(0u, 3u));
  EXPECT_EQ(Read32(buffer), 3u);
  EXPECT_EQ(Read32(buffer + 4), buffer + 8);
  // Each view gets only one row although three were requested, so three rows follow the views:
  // rows start at 56 and columns at 200, well within the 704 bytes.
  const uint32_t rows = buffer + 8 + 3 * 16, columns = rows + 3 * 48;
  // The second view has no columns and thus a null pointer; the third view's column follows the
  // two of the first.
  const uint32_t expected_columns[] = {columns, 0, columns + 2 * 24};
  for (uint32_t v = 0; v < 3; ++v) {
    const uint32_t view = buffer + 8 + 16 * v, row = rows + 48 * v;
    EXPECT_EQ(Read32(view), 0x10 + v);
    EXPECT_EQ(Read32(view + 4), 1u);
    EXPECT_EQ(Read32(view + 8), 1u);
    EXPECT_EQ(Read32(view + 12), row);
    EXPECT_EQ(Read64(row), 0x4142430000000000ull);
    EXPECT_EQ(Read32(row + 8), 1u);
    EXPECT_EQ(Read32(row + 12), 0u);
    EXPECT_EQ(Read64(row + 16), 0u);
    EXPECT_EQ(ReadString(row + 24), "ABC");
    EXPECT_EQ(Read32(row + 44), expected_columns[v]);
  }
  EXPECT_EQ(Read32(rows + 40), 2u);
  EXPECT_EQ(Read32(rows + 48 + 40), 0u);
  for (uint32_t c = 0; c < 3; ++c) {
    const uint32_t column = columns + 24 * c;
    // Column ids start again for each view: 0x100 and 0x101 for the first, then 0x100 for the
    // third.
    EXPECT_EQ(Read16(column), c == 2 ? 0x100u : 0x100u + c);
    EXPECT_EQ(Read16(column + 2), 0u);
    EXPECT_EQ(Read32(column + 4), 0u);
    EXPECT_EQ(Read32(column + 8), 1u);
    for (uint32_t at = 12; at < 24; at += 4) EXPECT_EQ(Read32(column + at), 0u);
  }
  EXPECT_EQ(Read(buffer), std::make_pair(kNoMore, 0u));
}

TEST_F(StatsEnumeratorTest, GamertagRules) {
  EXPECT_EQ(Gamertag(0x4142430000000000ull), "ABC");
  // The name is read from the xuid's bytes, highest first, up to a zero byte. One byte that is no
  // printable character discards the whole name, so the leading 'A' is not kept; an empty name
  // also becomes "Player".
  EXPECT_EQ(Gamertag(0x41FF000000000000ull), "Player");
  EXPECT_EQ(Gamertag(0x0041000000000000ull), "Player");
  EXPECT_EQ(Gamertag(0x4142434445464748ull), "ABCDEFGH");
  // The profile's own xuid is not decoded; it gives the configured user name.
  EXPECT_EQ(Gamertag(kProfileXuid), "User");
  SetSetting("kernel.user_name", std::string("AVeryLongGamerName"));
  EXPECT_EQ(Gamertag(kProfileXuid), "AVeryLongGamerN");  // at most 15 bytes
}

TEST_F(StatsEnumeratorTest, TheNetLogNamesTheRequestedPlayer) {
  // Has to be set before Create, because the line is logged while the enumerator is being created.
  SetSetting("kernel.net_log", true);
  ASSERT_EQ(Create(0, 0x4142430000000000ull, 1, {1}), 0u);
  EXPECT_TRUE(LogContains("[xam] warning: [net] XamUserCreateStatsEnumerator xuid 4142430000000000 -> 'ABC'"));
}

TEST_F(StatsEnumeratorTest, ARankedPageHasViewsWithoutRows) {
  // A start rank of 1 requests a ranked page, so the pivot yields no row. The views still come
  // back with their ids, but their counts and row pointers are 0.
  ASSERT_EQ(Create(1, 0x4142430000000000ull, 2, {1, 1}), 0u);
  const uint32_t buffer = Alloc(Read32(size_out_));
  std::memset(Host(buffer), 0xCC, Read32(size_out_));
  ASSERT_EQ(Read(buffer), std::make_pair(0u, 2u));
  for (uint32_t v = 0; v < 2; ++v) {
    EXPECT_EQ(Read32(buffer + 8 + 16 * v), 0x10 + v);
    for (uint32_t at = 4; at < 16; at += 4) EXPECT_EQ(Read32(buffer + 8 + 16 * v + at), 0u);
  }
  EXPECT_FALSE(LogContains("XamUserCreateStatsEnumerator xuid"));
}

}  // namespace
}  // namespace orb::testkit
