// The media player app (0xFA) as a title drives it with XMsg calls: playlists and songs, play
// states and their notifications, behaviour, controller, volume and the current-song record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/lock_rank.h"
#include "testkit/console_codes.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

constexpr uint32_t kApp = 0xFA;
constexpr uint32_t kPlay = 0x00070002, kContinue = 0x00070003, kStop = 0x00070004, kPause = 0x00070005;
constexpr uint32_t kNext = 0x00070006, kPrevious = 0x00070007, kSetBehavior = 0x00070008, kGetStatus = 0x00070009;
constexpr uint32_t kGetVolume = 0x0007000B, kSetVolume = 0x0007000C, kCreate = 0x0007000D, kSongInfo = 0x0007000E;
constexpr uint32_t kDelete = 0x00070013, kSetController = 0x0007001A, kGetController = 0x0007001B;
constexpr uint32_t kGetBehavior = 0x00070029, kMsg2E = 0x0007002E, kCapture = 0x0007003D;
// Unlike the codes above, these three are sent by the app: each appears as the first half of a
// pair from TakeBroadcasts, with its parameter as the second half.
constexpr uint32_t kStateChanged = 0x0A000001, kBehaviorChanged = 0x0A000002, kControllerChanged = 0x0A000003;

using Broadcasts = std::vector<std::pair<uint32_t, uint32_t>>;

class XmpAppTest : public TitleFixture {
 protected:
  // Copies the words into a fresh guest block and passes its length in bytes, so {0, out} is sent
  // as 8. The four spare bytes keep the allocation non-empty when a message has no words, as in
  // Send(kNext, {}).
  uint32_t Send(uint32_t message, std::vector<uint32_t> words) {
    const uint32_t block = Alloc(static_cast<uint32_t>(words.size() * 4) + 4);
    for (size_t i = 0; i < words.size(); ++i) Write32(block + static_cast<uint32_t>(i * 4), words[i]);
    return static_cast<uint32_t>(
        Call("__imp__XMsgInProcessCall", kApp, message, block, static_cast<uint32_t>(words.size() * 4)));
  }
  uint32_t Wide(std::u16string_view text) {
    // Two bytes per unit plus two for the terminator: "Mix" needs 8 bytes.
    const uint32_t address = Alloc(static_cast<uint32_t>(text.size() * 2 + 2));
    WriteWString(address, text);
    return address;
  }
  // A playlist of songs titled as given; its handle, the song handles in `songs_out`.
  uint32_t CreatePlaylist(const std::vector<std::u16string>& titles, std::vector<uint32_t>* songs_out = nullptr) {
    const uint32_t count = static_cast<uint32_t>(titles.size());
    // A descriptor is nine 32-bit words, 36 bytes. The extra four bytes keep both arrays allocated
    // when the title list is empty.
    const uint32_t descriptors = Alloc(36 * count + 4), song_handles = Alloc(4 * count + 4), handle = Alloc(4);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t d = descriptors + 36 * i;
      Write32(d + 0, Wide(u"game:\\music\\track.wma"));
      Write32(d + 4, Wide(titles[i]));
      Write32(d + 8, Wide(u"Artist"));
      Write32(d + 12, Wide(u"Album"));
      Write32(d + 16, 0);  // no album artist
      Write32(d + 20, Wide(u"Genre"));
      // This word and the two after it come back at offsets 776, 780 and 784 of the current-song
      // record; for the first song they are 1, 1000 and 3.
      Write32(d + 24, i + 1);
      Write32(d + 28, 1000 * (i + 1));
      Write32(d + 32, 3);
    }
    // Word 1 is the address that receives the playlist handle, words 3 and 4 give the descriptors
    // and their count, and word 7 is the array that receives one handle per song. The last word, a
    // further output address, is left out with 0.
    EXPECT_EQ(Send(kCreate, {0, handle, 0, descriptors, count, Wide(u"Mix"), 0x10, song_handles, 0}), 0u);
    if (songs_out != nullptr) {
      songs_out->clear();
      for (uint32_t i = 0; i < count; ++i) songs_out->push_back(Read32(song_handles + 4 * i));
    }
    return Read32(handle);
  }
  // The message takes the address of a cell holding the handle, not the handle itself. The result
  // is returned unchecked so that tests can also expect a refusal.
  uint32_t Play(uint32_t playlist) {
    const uint32_t handle = Alloc(4);
    Write32(handle, playlist);
    return Send(kPlay, {0, handle, 0});
  }
  // In the tests below the state reads 0 when stopped, 1 when playing and 2 when paused.
  uint32_t Status() {
    const uint32_t out = Alloc(4);
    EXPECT_EQ(Send(kGetStatus, {0, out}), 0u);
    return Read32(out);
  }
  // The title of the current song as the current-song record holds it (20 units at most).
  std::u16string CurrentTitle() {
    // The record's last word starts at 784, so 788 bytes hold it exactly. Texts are stored without
    // a terminator, so the loop below finds the end of a short title only if the rest of the field
    // is already zero.
    const uint32_t record = Alloc(788);
    EXPECT_EQ(Send(kSongInfo, {0, 0, record}), 0u);
    std::u16string title;
    for (uint32_t i = 0; i < 20 && Read16(record + 576 + 2 * i) != 0; ++i) title.push_back(Read16(record + 576 + 2 * i));
    return title;
  }
  // Copies the list before clearing it, so each call returns just the broadcasts since the
  // previous one. Tests also call it and drop the result to discard what their setup sent.
  Broadcasts TakeBroadcasts() {
    Broadcasts all = host().notifier.Broadcasts();
    host().notifier.ClearBroadcasts();
    return all;
  }
};

TEST_F(XmpAppTest, HandlesStartAtTwoAndAreNeverReused) {
  std::vector<uint32_t> songs;
  EXPECT_EQ(CreatePlaylist({u"One", u"Two"}, &songs), 2u);
  // Songs and playlists count separately: the first playlist and the first song both get 2. The
  // song count runs on across playlists, so the second playlist's only song is 4.
  EXPECT_EQ(songs, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(CreatePlaylist({u"Three"}, &songs), 3u);
  EXPECT_EQ(songs, (std::vector<uint32_t>{4}));
  const uint32_t gone = Alloc(4);
  Write32(gone, 3);
  EXPECT_EQ(Send(kDelete, {0, gone}), 0u);
  // Playlist 3 was just deleted, yet the next handle is 4. A playlist without songs is created and
  // uses up a handle like the others.
  EXPECT_EQ(CreatePlaylist({}), 4u);
  EXPECT_TRUE(LogContains("XMPCreateTitlePlaylist("));
  EXPECT_TRUE(LogContains("(Mix), 00000010,"));
}

TEST_F(XmpAppTest, CreateStoresTheHandleAddressAtTheFurtherOutput) {
  const uint32_t handle = Alloc(4), further = Alloc(4);
  EXPECT_EQ(Send(kCreate, {0, handle, 0, 0, 0, 0, 0, 0, further}), 0u);
  // The further output receives the guest address of the handle cell, not the handle. The handle
  // itself, 2, is still written to that cell.
  EXPECT_EQ(Read32(further), handle);
  EXPECT_EQ(Read32(handle), 2u);
}

TEST_F(XmpAppTest, NextAndPreviousWrapAround) {
  const uint32_t playlist = CreatePlaylist({u"A", u"B", u"C"});
  EXPECT_EQ(Send(kNext, {}), kNotFound);  // nothing plays yet
  ASSERT_EQ(Play(playlist), 0u);
  EXPECT_EQ(CurrentTitle(), u"A");
  EXPECT_EQ(Send(kNext, {}), 0u);
  EXPECT_EQ(Send(kNext, {}), 0u);
  EXPECT_EQ(CurrentTitle(), u"C");
  // Two steps from A reached C, the last of three, so this one wraps to A; the kPrevious below
  // wraps the other way, back to C.
  EXPECT_EQ(Send(kNext, {}), 0u);
  EXPECT_EQ(CurrentTitle(), u"A");
  EXPECT_EQ(Send(kPrevious, {}), 0u);
  EXPECT_EQ(CurrentTitle(), u"C");
  EXPECT_EQ(Status(), 1u);
  // A playlist without songs cannot move.
  ASSERT_EQ(Play(CreatePlaylist({})), 0u);
  // Drops what starting the empty playlist sent, so the emptiness check below covers the failed
  // kPrevious alone.
  TakeBroadcasts();
  EXPECT_EQ(Send(kPrevious, {}), kNotFound);
  EXPECT_TRUE(TakeBroadcasts().empty());
}

TEST_F(XmpAppTest, PlayStatesAndTheirNotifications) {
  const uint32_t playlist = CreatePlaylist({u"A"});
  TakeBroadcasts();
  // Pausing while stopped succeeds and still sends a state broadcast with 0, the first entry of
  // the list expected below.
  EXPECT_EQ(Send(kPause, {}), 0u);  // stopped stays stopped
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(Play(playlist), 0u);
  EXPECT_EQ(Send(kPause, {}), 0u);
  EXPECT_EQ(Status(), 2u);
  EXPECT_EQ(Send(kContinue, {}), 0u);
  EXPECT_EQ(Status(), 1u);
  // The second word has no effect on the state checked here; it turns up in the log line as
  // 00001234.
  EXPECT_EQ(Send(kStop, {0, 0x1234}), 0u);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(Send(kSongInfo, {0, 0, Alloc(788)}), kFail);  // no current playlist
  // In order: the pause while stopped, the play with its two broadcasts (state 1, then behaviour
  // 1), the pause, the continue and the stop. The failed song query adds nothing.
  EXPECT_EQ(TakeBroadcasts(), (Broadcasts{{kStateChanged, 0},
                                          {kStateChanged, 1},
                                          {kBehaviorChanged, 1},
                                          {kStateChanged, 2},
                                          {kStateChanged, 1},
                                          {kStateChanged, 0}}));
  EXPECT_TRUE(LogContains("[xam] info: XMPStop(00001234)"));
  EXPECT_TRUE(LogContains("[xam] error: unimplemented: Playlist playback"));
}

TEST_F(XmpAppTest, DeletingTheCurrentPlaylistStops) {
  const uint32_t playlist = CreatePlaylist({u"A", u"B"});
  ASSERT_EQ(Play(playlist), 0u);
  // Removes the broadcasts of the create and play steps, leaving the deletion to account for the
  // single stop notification expected below.
  TakeBroadcasts();
  const uint32_t handle = Alloc(4);
  Write32(handle, playlist);
  EXPECT_EQ(Send(kDelete, {0, handle}), 0u);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(TakeBroadcasts(), (Broadcasts{{kStateChanged, 0}}));
  EXPECT_EQ(Send(kNext, {}), kNotFound);
  // The handle is dead after the first deletion: deleting it again and playing it both answer not
  // found, and the log names it in eight hex digits.
  EXPECT_EQ(Send(kDelete, {0, handle}), kNotFound);
  EXPECT_TRUE(LogContains(fmt::format("[xam] critical: Playlist {:08X} not found", playlist)));
  EXPECT_EQ(Play(playlist), kNotFound);
}

TEST_F(XmpAppTest, SystemControllerKeepsTitlePlaylistsFromPlaying) {
  const uint32_t playlist = CreatePlaylist({u"A"});
  TakeBroadcasts();
  EXPECT_EQ(Send(kSetController, {0, 7, 0}), 0u);
  // The play call reports success although nothing starts: the state stays 0, and the broadcast
  // list below has no state change.
  EXPECT_EQ(Play(playlist), 0u);
  EXPECT_EQ(Status(), 0u);
  EXPECT_TRUE(LogContains("XMPPlayTitlePlaylist: System playback is enabled!"));
  EXPECT_EQ(Send(kSetController, {0, 7, 1}), 0u);
  // The broadcast parameter is the inverse of the third word sent: 0 is announced as 1, and 1 as
  // 0.
  EXPECT_EQ(TakeBroadcasts(), (Broadcasts{{kControllerChanged, 1}, {kControllerChanged, 0}}));
  // The controller query answers 0 and 0 whatever was set.
  const uint32_t a = Alloc(4), b = Alloc(4);
  // A nonzero start value proves that the query really writes its zeros.
  Write32(a, 9);
  Write32(b, 9);
  EXPECT_EQ(Send(kGetController, {0, a, b}), 0u);
  EXPECT_EQ(Read32(a), 0u);
  EXPECT_EQ(Read32(b), 0u);
}

TEST_F(XmpAppTest, BehaviourVolumeAndMessage2E) {
  EXPECT_EQ(Send(kSetBehavior, {0, 1, 2, 3}), 0u);
  EXPECT_EQ(TakeBroadcasts(), (Broadcasts{{kBehaviorChanged, 0}}));
  const uint32_t mode = Alloc(4), flags = Alloc(4);
  // Words 1 and 3 of the set message come back through the addresses in the same positions. Word
  // 2's output address is 0, and the query still succeeds.
  EXPECT_EQ(Send(kGetBehavior, {0, mode, 0, flags}), 0u);
  EXPECT_EQ(Read32(mode), 1u);
  EXPECT_EQ(Read32(flags), 3u);

  const uint32_t volume = Alloc(4);
  EXPECT_EQ(Send(kGetVolume, {0, volume}), 0u);
  EXPECT_EQ(ReadFloat(volume), 1.0f);
  // Message words are 32-bit integers, so the float travels as its raw bits. 0.25 is exact in
  // binary, which allows the exact comparison below.
  EXPECT_EQ(Send(kSetVolume, {0, std::bit_cast<uint32_t>(0.25f)}), 0u);
  EXPECT_TRUE(LogContains("XMPSetVolume(0.25)"));
  EXPECT_EQ(Send(kGetVolume, {0, volume}), 0u);
  EXPECT_EQ(ReadFloat(volume), 0.25f);

  const uint32_t out = Alloc(4);
  EXPECT_EQ(Send(kMsg2E, {0, 3, out}), 0u);
  // The second word, 3, is shifted left by 7 and combined with 4: 384 + 4 = 388.
  EXPECT_EQ(Read32(out), (3u << 7) | 4u);
  EXPECT_EQ(Send(kCapture, {}), kFail);
  EXPECT_EQ(Send(0x00070077, {}), kFail);
  EXPECT_TRUE(LogContains("Unimplemented XMP message app=000000FA, msg=00070077"));
}

TEST_F(XmpAppTest, CurrentSongRecordCutsTextsAtTwentyUnits) {
  const std::u16string title = u"ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 characters
  std::vector<uint32_t> songs;
  ASSERT_EQ(Play(CreatePlaylist({title}, &songs)), 0u);
  const uint32_t record = Alloc(800);
  // The fill makes untouched bytes visible, and the block is 12 bytes longer than the 788-byte
  // record so that a write past its end shows at byte 788.
  std::memset(Host(record), 0xEE, 800);
  EXPECT_EQ(Send(kSongInfo, {0, 0x55, record}), 0u);
  EXPECT_EQ(Read32(record), songs[0]);
  std::u16string held;
  for (uint32_t i = 0; i < 20; ++i) held.push_back(Read16(record + 576 + 2 * i));
  // Units A to T fill the 40-byte field from 576 to 616; the last five letters are dropped.
  EXPECT_EQ(held, title.substr(0, 20));
  EXPECT_EQ(Read16(record + 616), u'A');   // the artist field follows with no terminator between
  EXPECT_EQ(Read16(record + 616 + 12), 0xEEEEu);  // "Artist" is 6 units; the rest is not written
  // Offset 696 is the artist field at 616 plus two fields of 40 bytes.
  EXPECT_EQ(Read16(record + 696), 0xEEEEu);  // an empty album artist writes nothing
  EXPECT_EQ(Read32(record + 776), 1u);
  EXPECT_EQ(Read32(record + 780), 1000u);
  EXPECT_EQ(Read32(record + 784), 3u);
  EXPECT_EQ(Read32(record + 4), 0xEEEEEEEEu);  // between the handle and the texts nothing is written
  EXPECT_EQ(Host(record)[788], 0xEEu);
  EXPECT_TRUE(LogContains("[xam] critical: XMPGetInfo?(00000055,"));
}

// The playlist lock is ranked 0xFF: taking it while a higher rank is held is reported.
TEST_F(XmpAppTest, PlaylistAccessesTakeTheRankedPlaylistLock) {
  if (!platform::LockRankChecksEnabled()) GTEST_SKIP() << "lock-rank checks are compiled out";
  const uint32_t playlist = CreatePlaylist({u"A"});
  std::vector<std::string> reports;
  platform::SetLockRankViolationHandler([&](std::string_view message) { reports.emplace_back(message); });
  // 0x100 is above the playlist lock's 0xFF, so the acquisition inside Play is out of order. It is
  // reported, but the call still succeeds.
  platform::PushLockRank(0x100);
  EXPECT_EQ(Play(playlist), 0u);
  platform::PopLockRank(0x100);
  EXPECT_EQ(Send(kNext, {}), 0u);  // in order: nothing reported
  // The handler writes to the local vector by reference, so it must be removed before the test
  // returns.
  platform::SetLockRankViolationHandler(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("FF"), std::string::npos) << reports[0];
}

// A handler's own not-found (a missing playlist) is its answer; only a missing app is "undefined".
TEST_F(XmpAppTest, MissingPlaylistThroughStartIORequestAnswersNotFound) {
  const uint32_t handle = Alloc(4), block = Alloc(12);
  Write32(handle, 0x99);
  // The handle's address goes in word 1, the same place Play and the delete messages put it.
  Write32(block + 4, handle);
  EXPECT_EQ(Call("__imp__XMsgStartIORequest", kApp, kPlay, 0, block, 12), kNotFound);
  const uint32_t ov = NewOverlapped();
  // The Ex call answers 997, pending, whatever the handler found; the handler's own result lands
  // in the first word of the overlapped block.
  EXPECT_EQ(Call("__imp__XMsgStartIORequestEx", kApp, kDelete, ov, block, 8), 997u);
  EXPECT_EQ(Read32(ov), kNotFound);
  EXPECT_FALSE(LogContains("undefined"));
}

}  // namespace
}  // namespace orb::testkit
