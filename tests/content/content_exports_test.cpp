// The content enumerators, the placeholder devices and the small content exports.
#include "content/content_fixture.h"
#include "content/placeholder_devices.h"
#include "testkit/console_codes.h"

namespace orb::testkit {
namespace {

// Calls the content enumerators, the device queries and the smaller content exports as a title
// would, and compares result codes, out words and raw record bytes. Items come from MakeItem,
// which goes through the creation export, from directories made by hand under the content root,
// and from MountDisc, which puts a host directory behind game:. Enumeration takes two steps: a
// create export writes a handle to guest memory, then ReadAll drains it into host copies. Those
// records are big-endian with fixed offsets: the file name at 264 and, in aggregate records, the
// creator at 312 and the title at 320.
class ContentExportsTest : public ContentFixture {
 protected:
  // The item is closed straight away so that "tmp" is free for the next call; a test can make
  // several items in a row.
  void MakeItem(std::string_view name, uint32_t type = kSavedGame) {
    ASSERT_EQ(Create("tmp", NewContentData(name, type), kOpenAlways).result, 0u);
    ASSERT_EQ(Close("tmp"), 0u);
  }
  // The game disc: game:\Content\0000000000000000\<title>\<type>\<item> under a host directory.
  void MountDisc(const std::vector<std::string>& items) {
    const fs::path disc = work_dir() / "disc";
    for (const std::string& item : items) fs::create_directories(disc / "Content" / "0000000000000000" / item);
    // With an empty list the loop creates nothing, and this call still provides the directory to
    // mount.
    fs::create_directories(disc);
    ASSERT_TRUE(host().vfs.MountDirectory("\\Device\\Cdrom0\\", disc));
    ASSERT_TRUE(host().vfs.CreateLink("game:", "\\Device\\Cdrom0\\"));
  }
  std::vector<std::vector<uint8_t>> Aggregate(uint64_t xuid, uint32_t device, uint32_t type = kSavedGame) {
    const uint32_t handle = Alloc(4);
    EXPECT_EQ(Call("__imp__XamContentAggregateCreateEnumerator", xuid, device, type, 0, handle), 0u);
    // The aggregate enumerator hands out one record per call, so the buffer is sized for a single
    // one.
    return ReadAll(Read32(handle), 1, kAggregateDataSize);
  }
};

TEST_F(ContentExportsTest, ContentEnumeratorDevicesAndBufferSize) {
  MakeItem("SAVE01");
  const uint32_t size = Alloc(4), handle = Alloc(4);
  // 77 is a marker: reading 0 afterwards shows that a refused call still clears the size.
  Write32(size, 77);
  // Device 3 does not exist; the placeholder devices are 1 and 2, and 0 in the device argument
  // stands for no particular one.
  EXPECT_EQ(Call("__imp__XamContentCreateEnumerator", 0, 3, kSavedGame, 0, 4, size, handle), kInvalidArg);
  EXPECT_EQ(Read32(size), 0u);
  Write32(size, 77);
  EXPECT_EQ(Call("__imp__XamContentCreateEnumerator", 0, 1, kSavedGame, 0, 4, size, 0), kInvalidArg);
  EXPECT_EQ(Read32(size), 0u);
  EXPECT_EQ(Call("__imp__XamContentCreateEnumerator", 0, 1, kSavedGame, 0, 4, size, handle), 0u);
  // Four items of 308 bytes: 4 * 308 = 1232. The size follows from the count asked for, not from
  // the single item present.
  EXPECT_EQ(Read32(size), 1232u);
  EXPECT_EQ(ReadAll(Read32(handle), 4, kContentDataSize).size(), 1u);
  EXPECT_EQ(EnumerateNames(kSavedGame, 2), std::vector<std::string>{});  // nothing on the disc device
  // The guest block of the handle records the XAM app's messages.
  const uint32_t block = Alloc(4);
  ASSERT_EQ(Call("__imp__XamGetPrivateEnumStructureFromHandle", Read32(handle), block), 0u);
  // The export stores an address in block, so each field takes two reads: one for the address, one
  // for the word at its offset. The word at 0x10 is the item count given at creation, here 4.
  EXPECT_EQ(Read32(Read32(block)), 0xFEu);
  EXPECT_EQ(Read32(Read32(block) + 4), 0x00020005u);
  EXPECT_EQ(Read32(Read32(block) + 8), 0x00020007u);
  EXPECT_EQ(Read32(Read32(block) + 0x10), 4u);
}

TEST_F(ContentExportsTest, TheUsersItemsComeBeforeTheSharedOnes) {
  MakeItem("MINE2");
  MakeItem("SHARED1", kMarketplace);
  MakeItem("MINE1");
  // Shared items of the saved-game type (another tool may have left them).
  fs::create_directories(ContentDir("SHARED0", kSavedGame, 0));
  const std::vector<std::string> names = EnumerateNames(kSavedGame);
  // Two own items and SHARED0; SHARED1 is of another type and is filtered out.
  ASSERT_EQ(names.size(), 3u);
  // Only the last place is checked, which leaves the order of the user's own two items open.
  // SHARED0 is a bare directory without a header file and must be listed all the same.
  EXPECT_EQ(names.back(), "SHARED0");
  EXPECT_EQ(EnumerateNames(kMarketplace), std::vector<std::string>{"SHARED1"});
}

TEST_F(ContentExportsTest, AggregateEnumeratorHandsOutOneItemAtATimeWithTheDiscAfter) {
  MakeItem("MINE1");
  fs::create_directories(ContentDir("SHARED0", kSavedGame, 0));
  // Both items belong to the running title, 4F524258, but only the first is of type 1; the second
  // must not turn up in a saved-game enumeration.
  MountDisc({"4F524258/00000001/DISCSAVE00000001", "4F524258/00000002/DLCONDISC0000001"});
  const uint32_t handle = Alloc(4);
  ASSERT_EQ(Call("__imp__XamContentAggregateCreateEnumerator", kUserXuid, 0, kSavedGame, 0, handle), 0u);
  const uint32_t block = Alloc(4);
  ASSERT_EQ(Call("__imp__XamGetPrivateEnumStructureFromHandle", Read32(handle), block), 0u);
  EXPECT_EQ(Read32(Read32(block) + 4), 0x0002000Eu);
  EXPECT_EQ(Read32(Read32(block) + 0x10), 1u);
  // Comparing four bytes includes the terminating zero of "ORB".
  EXPECT_EQ(std::memcmp(Host(Read32(block) + 0x18), "ORB", 4), 0);
  EXPECT_EQ(Read32(Read32(block) + 0x1C), Read32(handle));

  const auto items = ReadAll(Read32(handle), 1, kAggregateDataSize);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(FileNameOf(items[0].data()), "MINE1");
  EXPECT_EQ(FileNameOf(items[1].data()), "SHARED0");
  // Creator 0 marks the record as belonging to the shared user, not to the XUID that was asked
  // for.
  EXPECT_EQ(Be64(items[1].data() + 312), 0u);
  EXPECT_EQ(FileNameOf(items[2].data()), "DISCSAVE00000001");
  EXPECT_EQ(Be32(items[2].data()), 2u);  // the optical disc
  EXPECT_EQ(Be32(items[2].data() + 320), kTitleId);
  // One item of the user, one shared and one from the disc.
  EXPECT_TRUE(LogContains("XamContentAggregateCreateEnumerator: added 3 items to enumerator"));

  // The disc device lists the disc only; the hard disk no disc; the shared user once.
  ASSERT_EQ(Aggregate(kUserXuid, 2).size(), 1u);
  ASSERT_EQ(Aggregate(kUserXuid, 1).size(), 2u);
  // For XUID 0 the user's items and the shared items are the same directory, so a plain run over
  // both would list SHARED0 twice.
  const auto shared = Aggregate(0, 1);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(FileNameOf(shared[0].data()), "SHARED0");
  EXPECT_EQ(Call("__imp__XamContentAggregateCreateEnumerator", kUserXuid, 7, kSavedGame, 0, handle), kInvalidArg);
  EXPECT_EQ(Call("__imp__XamContentAggregateCreateEnumerator", kUserXuid, 1, kSavedGame, 0, 0), kInvalidArg);
}

TEST_F(ContentExportsTest, AggregateEnumeratorReadsTheFurtherTitlesTheModuleReports) {
  // A compilation title: its module object names two more titles whose saves it reads.
  refhost::TitleOptions options = DefaultOptions();
  // The ids are part of the options a title is started with, so the restart has to come before the
  // enumeration.
  options.module.extra_title_ids = {0x41410001, 0x41410002};
  RestartTitle(options);
  MakeItem("OWN");
  // The directories are made in the reverse of the module's order, so the order of creation cannot
  // yield the expected list by accident.
  for (const char* title : {"41410002", "41410001"}) {
    fs::create_directories(content_root() / fmt::format("{:016X}", kUserXuid) / title / "00000001" /
                           (std::string("SAVE-") + title));
  }
  const auto items = Aggregate(kUserXuid, 1);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(FileNameOf(items[0].data()), "OWN");
  EXPECT_EQ(FileNameOf(items[1].data()), "SAVE-41410001");  // in the order the module gives
  EXPECT_EQ(Be32(items[1].data() + 320), 0x41410001u);
  EXPECT_EQ(FileNameOf(items[2].data()), "SAVE-41410002");
}

TEST_F(ContentExportsTest, DiscTitleDirectoriesAreReadAsHexadecimalTitleIds) {
  // The names are parsed like strtoul with base 16: a 0x prefix is skipped, a minus sign wraps -1
  // to 0xFFFFFFFF, and parsing stops at the first character that is no digit, so "12G45678" gives
  // 0x12. Without a leading digit the id is 0, and the item is still listed.
  const std::pair<std::string, uint32_t> cases[] = {
      {"4F524258", 0x4F524258}, {"0x00ABCD", 0x00ABCD},  {"-0000001", 0xFFFFFFFF},
      {"1234567h", 0x1234567},  {"12G45678", 0x12},      {"ZZZZZZZZ", 0},
  };
  std::vector<std::string> items;
  // Each item name contains its directory's name, so a record can be traced back to its case; 5 +
  // 8 + 3 characters make 16.
  for (const auto& [title, id] : cases) items.push_back(title + "/00000001/ITEM-" + title + "-XX");
  items.push_back("SHORT/00000001/IGNOREDSHORTNAME");  // not eight characters
  MountDisc(items);
  std::map<std::string, uint32_t> found;
  // Keyed by file name because the order in which the disc is read does not matter here.
  for (const auto& item : Aggregate(kUserXuid, 2)) found[FileNameOf(item.data())] = Be32(item.data() + 320);
  // An equal count also shows that the item below SHORT was left out.
  ASSERT_EQ(found.size(), std::size(cases));
  for (const auto& [title, id] : cases) EXPECT_EQ(found["ITEM-" + title + "-XX"], id) << title;
}

TEST_F(ContentExportsTest, PlaceholderDevices) {
  const uint32_t name = Alloc(64);
  // "Dummy HDD" has 9 characters and needs a tenth for the terminator, so a buffer of 9 is refused
  // and one of 10 is just enough.
  EXPECT_EQ(Call("__imp__XamContentGetDeviceName", 1, name, 9), 122u);
  EXPECT_EQ(Call("__imp__XamContentGetDeviceName", 1, name, 10), 0u);
  EXPECT_EQ(ReadWString(name), u"Dummy HDD");
  EXPECT_EQ(Call("__imp__XamContentGetDeviceName", 2, name, 32), 0u);
  EXPECT_EQ(ReadWString(name), u"Dummy ODD");
  EXPECT_EQ(Call("__imp__XamContentGetDeviceName", 3, name, 32), 1167u);

  const uint32_t data = Alloc(80);
  EXPECT_EQ(Call("__imp__XamContentGetDeviceData", 1, data), 0u);
  EXPECT_EQ(Read32(data), 1u);
  EXPECT_EQ(Read32(data + 4), 1u);
  EXPECT_EQ(Read64(data + 8), 0x500000000ull);
  EXPECT_EQ(Read64(data + 16), 0xC0000000ull);
  EXPECT_EQ(ReadWString(data + 24), u"Dummy HDD");
  EXPECT_EQ(Call("__imp__XamContentGetDeviceData", 2, data), 0u);
  EXPECT_EQ(Read32(data + 4), 4u);
  EXPECT_EQ(Read64(data + 16), 0u);
  EXPECT_EQ(Call("__imp__XamContentGetDeviceData", 0, data), 1167u);
  // An ASSERT, because the next line dereferences the pointer; an unknown id yields null, as
  // device 0 shows below.
  ASSERT_NE(xam::GetPlaceholderDevice(2), nullptr);
  EXPECT_EQ(xam::GetPlaceholderDevice(2)->total_bytes, 0x1C0000000ull);
  EXPECT_EQ(xam::GetPlaceholderDevice(0), nullptr);

  EXPECT_EQ(Call("__imp__XamContentGetDeviceState", 1, 0), 0u);
  EXPECT_EQ(Call("__imp__XamContentGetDeviceState", 9, 0), 1167u);
  const uint32_t ov = NewOverlapped();
  EXPECT_EQ(Call("__imp__XamContentGetDeviceState", 9, ov), 997u);
  // With an overlapped the call itself returns 997 even for an unknown device. The record is read
  // without a Drain, so it must be complete on return: a general 1627 as the result, and the
  // actual 1167 in the extended error at 0x18.
  EXPECT_EQ(Read32(ov), 1627u);
  EXPECT_EQ(Read32(ov + 0x18), 1167u);
  EXPECT_EQ(Read32(ov + 4), 0u);
  EXPECT_EQ(Call("__imp__XamContentGetDeviceState", 2, ov), 997u);
  // The same overlapped is used again, so the 0 also shows that the earlier 1627 was overwritten.
  EXPECT_EQ(Read32(ov), 0u);

  const uint32_t size = Alloc(4), handle = Alloc(4);
  ASSERT_EQ(Call("__imp__XamContentCreateDeviceEnumerator", 0, 0, 4, size, handle), 0u);
  // Room for the four items asked for, 4 * 80 = 320, though only two devices exist.
  EXPECT_EQ(Read32(size), 320u);
  const auto devices = ReadAll(Read32(handle), 4, 80);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(Be32(devices[0].data()), 1u);
  EXPECT_EQ(Be32(devices[1].data()), 2u);
  EXPECT_EQ(Be32(devices[1].data() + 4), 4u);
}

TEST_F(ContentExportsTest, CreatorOfSavedGamesAndOfSharedContent) {
  MakeItem("SAVE01");
  MakeItem("PACK01", kMarketplace);
  const uint32_t is_creator = Alloc(4), xuid = Alloc(8);
  EXPECT_EQ(Call("__imp__XamContentGetCreator", 0, NewContentData("SAVE01"), is_creator, xuid, 0), 0u);
  EXPECT_EQ(Read32(is_creator), 1u);
  EXPECT_EQ(Read64(xuid), kUserXuid);
  // Both words get a nonzero marker, since 0 is the expected answer for shared content and has to
  // be told apart from a word nobody wrote.
  Write32(is_creator, 7);
  Write64(xuid, 7);
  const uint32_t ov = NewOverlapped();
  EXPECT_EQ(Call("__imp__XamContentGetCreator", 0, NewContentData("PACK01", kMarketplace), is_creator, xuid, ov), 997u);
  EXPECT_EQ(Read32(ov), 0u);
  EXPECT_EQ(Read32(is_creator), 0u);
  EXPECT_EQ(Read64(xuid), 0u);
  // A missing item is reported with 3, the same code as opening one.
  EXPECT_EQ(Call("__imp__XamContentGetCreator", 0, NewContentData("MISSING"), is_creator, xuid, 0), 3u);
}

TEST_F(ContentExportsTest, FixedAnswersAndOverlappedCompletions) {
  const uint32_t mask = Alloc(4);
  EXPECT_EQ(Call("__imp__XamContentGetLicenseMask", mask, 0), 0u);
  EXPECT_EQ(Read32(mask), 0xFFFFFFFFu);
  const uint32_t ov = NewOverlapped();
  EXPECT_EQ(Call("__imp__XamContentGetLicenseMask", mask, ov), 997u);
  EXPECT_EQ(Read32(ov), 0u);
  // An export without an implementation still returns a definite code and leaves a line in the
  // log.
  EXPECT_EQ(Call("__imp__XamContentResolve", 1, 2, 3), 1168u);
  EXPECT_TRUE(LogContains("[xam] error: unimplemented: XamContentResolve"));
  EXPECT_EQ(Call("__imp__XamContentOpenFile", 1, 2, 3), 2u);
  // The marker makes sure that the 0 read after the flush was written by this call.
  Write32(ov, 0x1234);
  EXPECT_EQ(Call("__imp__XamContentFlush", NewRoot("save"), ov), 997u);
  EXPECT_EQ(Read32(ov), 0u);
  // No root "save" is open at this point: flushing does not depend on one, whereas the close below
  // reports 2 for it.
  EXPECT_EQ(Call("__imp__XamContentFlush", NewRoot("save"), 0), 0u);
  Write32(ov, 0x1234);
  EXPECT_EQ(Call("__imp__XamContentClose", NewRoot("save"), ov), 997u);
  EXPECT_EQ(Read32(ov), 2u);  // no such root
}

TEST_F(ContentExportsTest, GuestBuffersMustLieInGuestMemory) {
  MakeItem("SAVE01");
  const uint32_t data = NewContentData("SAVE01");
  const uint32_t size = Alloc(4);
  // For the thumbnail calls 0xFFFF0000 + 0x20000 is 0x100010000. In 32 bits that wraps to 0x10000,
  // which would look like a valid end, so the range has to be checked without wrapping.
  Write32(size, 0x20000);
  // A descriptor, a thumbnail or a name buffer that runs past the top of guest memory.
  EXPECT_EQ(Call("__imp__XamContentDelete", 0, 0xFFFFFF00u, 0), 87u);
  EXPECT_EQ(Call("__imp__XamContentDeleteInternal", 0xFFFFFF00u, 0), 87u);
  EXPECT_EQ(Call("__imp__XamContentGetThumbnail", 0, data, 0xFFFF0000u, size, 0), 87u);
  EXPECT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, 0xFFFF0000u, 0x20000, 0), 87u);
  // The size counts 16-bit characters: 64 of them take 128 bytes, and only 16 bytes are left below
  // the top.
  EXPECT_EQ(Call("__imp__XamContentGetDeviceName", 1, 0xFFFFFFF0u, 64), 87u);
  EXPECT_EQ(Call("__imp__XamContentGetDeviceData", 1, 0xFFFFFFE0u), 87u);
  EXPECT_EQ(Call("__imp__XamContentCreate", 0, NewRoot("save"), 0xFFFFFF00u, kOpenAlways, 0, 0, 0), 87u);
  EXPECT_EQ(Call("__imp__XamContentDelete", 0, 0, 0), 87u);
  // None of the refused deletions may have reached the item.
  EXPECT_TRUE(fs::exists(ContentDir("SAVE01")));
}

TEST_F(ContentExportsTest, AThumbnailIsTakenOnlyFromCommittedMemory) {
  MakeItem("SAVE01");
  const uint32_t data = NewContentData("SAVE01");
  const uint32_t image = Alloc(16);
  // A size running past the title's block, and one of almost 4 GiB: refused before any copy.
  EXPECT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, image, 0x100000, 0), 87u);
  EXPECT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, image, 0xF0000000u, 0), 87u);
  // A refused size must not leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01") / "__thumbnail.png"));
  EXPECT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, image, 16, 0), 0u);
  EXPECT_EQ(fs::file_size(ContentDir("SAVE01") / "__thumbnail.png"), 16u);
}

TEST_F(ContentExportsTest, EnumeratorsWhoseBufferWouldPassFourGigabytesAreRefused) {
  // 0x00D4C77C items of 308 bytes are just past 2^32 bytes (a wrapped size would be 304).
  const uint32_t size = Alloc(4), handle = Alloc(4);
  // The device row wraps as well: 0x03333334 * 80 is 2^32 + 64, so 32-bit arithmetic would see a
  // buffer of only 64 bytes.
  const struct {
    const char* name;
    uint32_t items;
    uint32_t item_size;  // as the export reports it
  } cases[] = {{"__imp__XamContentCreateEnumerator", 0x00D4C77C, kContentDataSize},
               {"__imp__XamContentCreateEnumerator", 0xFFFFFFFF, kContentDataSize},
               {"__imp__XamContentCreateDeviceEnumerator", 0x03333334, 80}};
  for (const auto& c : cases) {
    Write32(size, 77);
    Write32(handle, 0xCCCCCCCC);
    // The device enumerator takes no device or content type, so its count, size and handle sit two
    // places earlier in the argument list.
    const uint64_t r = std::string_view(c.name) == "__imp__XamContentCreateEnumerator"
                           ? Call(c.name, 0, 1, kSavedGame, 0, c.items, size, handle)
                           : Call(c.name, 0, 0, c.items, size, handle);
    EXPECT_EQ(r, kInvalidArg) << c.name << " " << c.items;
    EXPECT_EQ(Read32(size), 0u) << c.name;
    // A refused call clears the size but leaves the handle word alone, so the marker is still
    // there.
    EXPECT_EQ(Read32(handle), 0xCCCCCCCCu) << c.name;
  }
  // The largest count that fits still works.
  EXPECT_EQ(Call("__imp__XamContentCreateEnumerator", 0, 1, kSavedGame, 0, 0x00D4C77B, size, handle), 0u);
  // 0x00D4C77B * 308 is 4294967292, four bytes short of 2^32, so the product here does not wrap
  // either.
  EXPECT_EQ(Read32(size), 0x00D4C77Bu * kContentDataSize);
}

}  // namespace
}  // namespace orb::testkit
