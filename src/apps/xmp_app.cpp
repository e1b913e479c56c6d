/*
 * Keeps the music player state that titles drive through XMP messages: their playlists, the
 * current playlist and song index, the play state, volume and playback settings. HandleMessage
 * checks the size of the parameter block where a message reads one, then handles the message in
 * place or calls a method. A title creates a playlist, gets a handle, and plays or deletes the
 * playlist by that handle. No audio is produced; playing changes the recorded state and sends
 * notifications. Changes to shared data are made under playlist_lock_, and notifications go out
 * after it is released.
 */
#include "apps/xmp_app.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/lock_rank.h"
#include "base/memory.h"
#include "base/string_util.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"
#include "module/xam_state.h"
#include "services/notifications.h"

namespace orb::xam::apps {
namespace {

// A song as the title describes it in XMPCreateTitlePlaylist: six guest pointers to UTF-16
// texts (0 for an empty one), then three words.
struct X_XMP_SONG_DESCRIPTOR {
  be<uint32_t> file_path;
  be<uint32_t> title;
  be<uint32_t> artist;
  be<uint32_t> album;
  be<uint32_t> album_artist;
  be<uint32_t> genre;
  be<uint32_t> track_number;
  be<uint32_t> duration;
  be<uint32_t> format;
};
static_assert(sizeof(X_XMP_SONG_DESCRIPTOR) == 36);

// The current-song record of message 0x0007000E: the handle, five texts of at most 20 units each
// (no terminator), then three words. Bytes between are not written.
constexpr uint32_t kRecordTitle = 576;
constexpr uint32_t kRecordFieldBytes = 40;
constexpr uint32_t kRecordFieldUnits = kRecordFieldBytes / 2;
// The five texts start at 576, 616, 656, 696 and 736, so they end at 776, where the first of the
// three closing words begins; 776 + 12 gives the record size of 788. A change to the field size
// must move these offsets with it.
constexpr uint32_t kRecordTrackNumber = 776;
constexpr uint32_t kRecordSize = 788;

constexpr uint32_t kStatusDelay = 1000;

}  // namespace

// Gives playlist_lock_ its rank wherever it is taken. The mutex is a std::mutex, which one thread
// must not lock twice, so code that runs under it must not create another Lock.
XMPApp::Lock::Lock(std::mutex& mutex) : platform::RankedLock(mutex, kXmpPlaylistLockRank) {}

XMPApp::XMPApp(const XAMKernelInterfaces& kernel) : XAMApplet(kernel, kAppXmp) {}

XMPApp::~XMPApp() = default;


// Callers release playlist_lock_ before this, so that code run in response to the notification can
// take the lock itself.
void XMPApp::BroadcastState(State state) { BroadcastNotification(kXnXmpStateChanged, static_cast<uint32_t>(state)); }

// The caller must hold playlist_lock_, as the state, playlist and song index change together. The
// new state is returned so that the caller can broadcast it after unlocking.
XMPApp::State XMPApp::Stop() {
  state_ = State::kStopped;
  current_playlist_ = nullptr;
  current_song_ = 0;
  return state_;
}

uint32_t XMPApp::HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) {
  // The bytes of the parameter block each message reads.
  auto usable = [buffer](uint32_t size) { return GuestRangeUsable(buffer, size); };
  switch (message) {
    case kMsgXmpPlayTitlePlaylist:
      return usable(12) ? PlayTitlePlaylist(buffer) : X_E_INVALIDARG;
    case kMsgXmpContinue:
    case kMsgXmpPause: {
      const bool pause = message == kMsgXmpPause;
      ORB_LOG(XamLog(), Level::kInfo, "{}", pause ? "XMPPause()" : "XMPContinue()");
      // A copy made under the lock, so that the broadcast carries the state this message left,
      // even if another thread changes it in between.
      State state;
      {
        Lock lock(playlist_lock_);
        // Pause acts on a playing list and continue on a paused one; otherwise the state stays as
        // it is. Pausing while stopped thus broadcasts kStopped and still succeeds.
        if (pause && state_ == State::kPlaying) state_ = State::kPaused;
        if (!pause && state_ == State::kPaused) state_ = State::kPlaying;
        state = state_;
      }
      BroadcastState(state);
      return X_ERROR_SUCCESS;
    }
    case kMsgXmpStop: {
      if (!usable(8)) return X_E_INVALIDARG;
      ORB_LOG(XamLog(), Level::kInfo, "XMPStop({:08X})", Word(buffer, 4));
      State state;
      {
        Lock lock(playlist_lock_);
        state = Stop();
      }
      BroadcastState(state);
      return X_ERROR_SUCCESS;
    }
    case kMsgXmpNext:
      ORB_LOG(XamLog(), Level::kInfo, "XMPNext()");
      return Move(true);
    case kMsgXmpPrevious:
      ORB_LOG(XamLog(), Level::kInfo, "XMPPrevious()");
      return Move(false);
    case kMsgXmpSetPlaybackBehavior: {
      if (!usable(16)) return X_E_INVALIDARG;
      const uint32_t mode = Word(buffer, 4), repeat = Word(buffer, 8), flags = Word(buffer, 12);
      ORB_LOG(XamLog(), Level::kInfo, "XMPSetPlaybackBehavior({:08X}, {:08X}, {:08X})", mode, repeat, flags);
      {
        // The three settings change under one lock, so that kMsgXmpGetPlaybackBehavior, which
        // copies them under the same lock, cannot see a mix of old and new ones.
        Lock lock(playlist_lock_);
        playback_mode_ = mode;
        repeat_mode_ = repeat;
        behavior_flags_ = flags;
      }
      BroadcastNotification(kXnXmpPlaybackBehaviorChanged, 0);
      return X_ERROR_SUCCESS;
    }
    case kMsgXmpGetStatus:
      return usable(8) ? GetStatus(buffer) : X_E_INVALIDARG;
    case kMsgXmpGetVolume: {
      if (!usable(8)) return X_E_INVALIDARG;
      const uint32_t out = Word(buffer, 4);
      ORB_LOG(XamLog(), Level::kInfo, "XMPGetVolume({:08X})", out);
      float volume;
      {
        Lock lock(playlist_lock_);
        volume = volume_;
      }
      // The float travels as its raw 32 bits, so a volume of 1.0 is stored as 0x3F800000. Setting
      // the volume reverses this.
      StoreWord(out, std::bit_cast<uint32_t>(volume));
      return X_ERROR_SUCCESS;
    }
    case kMsgXmpSetVolume: {
      if (!usable(8)) return X_E_INVALIDARG;
      const float volume = std::bit_cast<float>(Word(buffer, 4));
      ORB_LOG(XamLog(), Level::kInfo, "XMPSetVolume({:g})", volume);
      Lock lock(playlist_lock_);
      volume_ = volume;
      return X_ERROR_SUCCESS;
    }
    case kMsgXmpCreateTitlePlaylist:
      return usable(36) ? CreateTitlePlaylist(buffer) : X_E_INVALIDARG;
    case kMsgXmpCurrentSongInfo:
      return usable(12) ? CurrentSongInfo(buffer) : X_E_INVALIDARG;
    case kMsgXmpDeleteTitlePlaylist:
      return usable(8) ? DeleteTitlePlaylist(buffer) : X_E_INVALIDARG;
    case kMsgXmpSetPlaybackController: {
      if (!usable(12)) return X_E_INVALIDARG;
      const uint32_t controller = Word(buffer, 8);
      ORB_LOG(XamLog(), Level::kInfo, "XMPSetPlaybackController({:08X}, {:08X})", Word(buffer, 4), controller);
      {
        Lock lock(playlist_lock_);
        controller_ = controller;
      }
      // The notification carries the opposite sense of the stored word: controller 0 sends 1, any
      // other value sends 0. With controller 0, PlayTitlePlaylist does not start playback.
      BroadcastNotification(kXnXmpPlaybackControllerChanged, controller == 0 ? 1 : 0);
      return X_ERROR_SUCCESS;
    }
    case kMsgXmpGetPlaybackController: {
      if (!usable(12)) return X_E_INVALIDARG;
      ORB_LOG(XamLog(), Level::kInfo, "XMPGetPlaybackController({:08X}, {:08X}, {:08X})", Word(buffer, 0),
              Word(buffer, 4), Word(buffer, 8));
      StoreWord(Word(buffer, 4), 0);
      StoreWord(Word(buffer, 8), 0);
      return X_ERROR_SUCCESS;
    }
    case kMsgXmpGetPlaybackBehavior: {
      if (!usable(16)) return X_E_INVALIDARG;
      const uint32_t mode_out = Word(buffer, 4), repeat_out = Word(buffer, 8), flags_out = Word(buffer, 12);
      ORB_LOG(XamLog(), Level::kInfo, "XMPGetPlaybackBehavior({:08X}, {:08X}, {:08X})", mode_out, repeat_out,
              flags_out);
      uint32_t mode, repeat, flags;
      {
        Lock lock(playlist_lock_);
        mode = playback_mode_;
        repeat = repeat_mode_;
        flags = behavior_flags_;
      }
      StoreWord(mode_out, mode);
      StoreWord(repeat_out, repeat);
      StoreWord(flags_out, flags);
      return X_ERROR_SUCCESS;
    }
    case kMsgXmp0007002E:
      if (!usable(12)) return X_E_INVALIDARG;
      // Shifts the input word left by 7 and sets the low seven bits to 4: an input of 3 gives 384
      // + 4 = 388. The top seven bits of the input are lost.
      StoreWord(Word(buffer, 8), (Word(buffer, 4) << 7) | 4);
      return X_ERROR_SUCCESS;
    case kMsgXmpCaptureOutput:
      ORB_LOG(XamLog(), Level::kInfo, "XMPCaptureOutput(...)");
      return X_E_FAIL;
    default:
      ORB_LOG(XamLog(), Level::kCritical, "Unimplemented XMP message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
              app_id_, message, buffer, length);
      return X_E_FAIL;
  }
}

uint32_t XMPApp::PlayTitlePlaylist(uint32_t buffer) {
  const uint32_t handle_address = Word(buffer, 4);
  // The block holds the address of the handle, not the handle itself. An unusable address gives
  // handle 0, which then goes through the lookup like any other.
  const uint32_t playlist = GuestRangeUsable(handle_address, 4) ? memory::LoadGuest32(membase_, handle_address) : 0;
  const uint32_t song = Word(buffer, 8);
  ORB_LOG(XamLog(), Level::kInfo, "XMPPlayTitlePlaylist({:08X}, {:08X})", playlist, song);
  {
    Lock lock(playlist_lock_);
    auto it = playlists_.find(playlist);
    if (it != playlists_.end()) {
      // Tested after the lookup, so an unknown handle fails whoever controls playback. Here the
      // call succeeds with the state unchanged and no notification sent.
      if (controller_ == 0) {
        ORB_LOG(XamLog(), Level::kError, "XMPPlayTitlePlaylist: System playback is enabled!");
        return X_ERROR_SUCCESS;
      }
      ORB_LOG(XamLog(), Level::kError, "unimplemented: Playlist playback");
      // A plain pointer into a playlist owned by playlists_. It stays good until that playlist is
      // deleted, and DeleteTitlePlaylist clears it under the same lock.
      current_playlist_ = it->second.get();
      current_song_ = 0;  // the song handle is not used
      state_ = State::kPlaying;
    } else {
      ORB_LOG(XamLog(), Level::kCritical, "Playlist {:08X} not found", playlist);
      return X_E_NOTFOUND;
    }
  }
  BroadcastState(State::kPlaying);
  BroadcastNotification(kXnXmpPlaybackBehaviorChanged, 1);
  return X_ERROR_SUCCESS;
}

uint32_t XMPApp::Move(bool forward) {
  {
    Lock lock(playlist_lock_);
    // Stop clears the playlist pointer, so moving while stopped ends here too. The test for an
    // empty list also keeps the remainder below from dividing by zero.
    if (current_playlist_ == nullptr || current_playlist_->songs.empty()) return X_E_NOTFOUND;
    const size_t count = current_playlist_->songs.size();
    state_ = State::kPlaying;
    // Wraps at both ends. With 3 songs, forward from 2 gives 3 % 3 = 0; back from 0 uses the count
    // in its place and gives 3 - 1 = 2, so the subtraction never goes below zero. Moving in a
    // paused list sets it playing again.
    current_song_ = forward ? (current_song_ + 1) % count : (current_song_ == 0 ? count : current_song_) - 1;
  }
  BroadcastState(State::kPlaying);
  return X_ERROR_SUCCESS;
}

uint32_t XMPApp::CreateTitlePlaylist(uint32_t buffer) {
  const uint32_t handle_out = Word(buffer, 4), descriptors = Word(buffer, 12), count = Word(buffer, 16);
  const uint32_t name_address = Word(buffer, 20), flags = Word(buffer, 24), song_handles = Word(buffer, 28);
  const uint32_t further_out = Word(buffer, 32);
  // This output receives the address where the handle will be stored, not the handle. It is
  // written before the descriptors are checked, so it is set even when the call then fails.
  if (further_out != 0) StoreWord(further_out, handle_out);

  // Built outside playlists_, where no other thread can reach it, so filling it needs no lock
  // until it is inserted at the end.
  auto playlist = std::make_unique<Playlist>();
  playlist->name = memory::ReadGuestWideString(membase_, name_address);
  ORB_LOG(XamLog(), Level::kInfo, "XMPCreateTitlePlaylist({:08X}, {:08X}, {:08X}({}), {:08X}, {:08X}, {:08X})",
          descriptors, count, name_address, string::ToUTF8(playlist->name), flags, song_handles, handle_out);
  // The size is computed in 64 bits: a count of 0x10000000 gives 0x240000000, which 32 bits would
  // cut to 0x40000000. Passing this check also bounds the reserve below.
  if (descriptors != 0 && !GuestRangeUsable(descriptors, uint64_t{count} * sizeof(X_XMP_SONG_DESCRIPTOR))) {
    return X_E_INVALIDARG;
  }
  playlist->flags = flags;
  {
    // The lock covers just the shared counter, so it is not held while texts are read from guest
    // memory.
    Lock lock(playlist_lock_);
    playlist->handle = ++next_playlist_handle_;
  }
  // Without descriptors the playlist is created empty whatever the count says, and no song handles
  // are written. It can be played, but Move and CurrentSongInfo refuse it.
  if (descriptors != 0) {
    const auto* songs = reinterpret_cast<const X_XMP_SONG_DESCRIPTOR*>(membase_ + descriptors);
    playlist->songs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      const X_XMP_SONG_DESCRIPTOR& d = songs[i];
      auto song = std::make_unique<Song>();
      {
        // Taken anew for every song, so two playlists created at once may interleave their
        // numbers. Song handles are distinct but not always consecutive within one list.
        Lock lock(playlist_lock_);
        song->handle = ++next_song_handle_;
      }
      song->file_path = memory::ReadGuestWideString(membase_, d.file_path);
      song->title = memory::ReadGuestWideString(membase_, d.title);
      song->artist = memory::ReadGuestWideString(membase_, d.artist);
      song->album = memory::ReadGuestWideString(membase_, d.album);
      song->album_artist = memory::ReadGuestWideString(membase_, d.album_artist);
      song->genre = memory::ReadGuestWideString(membase_, d.genre);
      song->track_number = d.track_number;
      song->duration = d.duration;
      song->format = d.format;
      // The title may pass an array to receive the song handles, one word per song in descriptor
      // order: song 2 goes to offset 8.
      if (song_handles != 0) StoreWord(song_handles + 4 * i, song->handle);
      playlist->songs.push_back(std::move(song));
    }
  }
  StoreWord(handle_out, playlist->handle);
  Lock lock(playlist_lock_);
  // Copied before the playlist is handed over, so that the map key does not depend on when the
  // unique_ptr is moved from.
  const uint32_t handle = playlist->handle;
  playlists_.emplace(handle, std::move(playlist));
  return X_ERROR_SUCCESS;
}

uint32_t XMPApp::DeleteTitlePlaylist(uint32_t buffer) {
  const uint32_t handle_address = Word(buffer, 4);
  const uint32_t handle = GuestRangeUsable(handle_address, 4) ? memory::LoadGuest32(membase_, handle_address) : 0;
  ORB_LOG(XamLog(), Level::kInfo, "XMPDeleteTitlePlaylist({:08X})", handle);
  // Declared outside the locked block, so the playlist and its songs are destroyed when the method
  // returns, after the lock is released.
  std::unique_ptr<Playlist> removed;
  bool was_current = false;
  {
    Lock lock(playlist_lock_);
    auto it = playlists_.find(handle);
    if (it == playlists_.end()) {
      ORB_LOG(XamLog(), Level::kCritical, "Playlist {:08X} not found", handle);
      return X_E_NOTFOUND;
    }
    removed = std::move(it->second);
    playlists_.erase(it);
    // Stopped under the lock, so that no move or song query reads the playlist once it is gone.
    if (current_playlist_ == removed.get()) {
      Stop();
      was_current = true;
    }
  }
  // Deleting a playlist that is not the current one leaves playback alone and sends no
  // notification.
  if (was_current) {
    ORB_LOG(XamLog(), Level::kInfo, "XMPStop({:08X})", 0u);
    BroadcastState(State::kStopped);
  }
  return X_ERROR_SUCCESS;
}

uint32_t XMPApp::CurrentSongInfo(uint32_t buffer) {
  const uint32_t out = Word(buffer, 8);
  ORB_LOG(XamLog(), Level::kCritical, "XMPGetInfo?({:08X}, {:08X})", Word(buffer, 4), out);
  // Held until the record is complete, since the song and its texts belong to the playlist and a
  // delete on another thread could free them during the copy.
  Lock lock(playlist_lock_);
  if (current_playlist_ == nullptr || current_playlist_->songs.empty()) return X_E_FAIL;
  if (!GuestRangeUsable(out, kRecordSize)) return X_E_INVALIDARG;
  // The index is in range: it is 0 after a play or stop and otherwise a result of Move, which
  // keeps it below the song count, and the list does not change once the playlist is inserted.
  const Song& song = *current_playlist_->songs[current_song_];
  memory::StoreGuest32(membase_, out, song.handle);
  uint32_t field = out + kRecordTitle;
  for (const std::u16string* text : {&song.title, &song.artist, &song.album, &song.album_artist, &song.genre}) {
    // Copies the units with their bytes swapped to big-endian. A 25-unit title is cut to its first
    // 20; a 5-unit one writes 10 bytes and leaves the other 30 of its field as they were.
    memory::copy_and_swap_16_unaligned(membase_ + field, text->data(), std::min<size_t>(text->size(), kRecordFieldUnits));
    field += kRecordFieldBytes;
  }
  memory::StoreGuest32(membase_, out + kRecordTrackNumber, song.track_number);
  memory::StoreGuest32(membase_, out + kRecordTrackNumber + 4, song.duration);
  memory::StoreGuest32(membase_, out + kRecordTrackNumber + 8, song.format);
  return X_ERROR_SUCCESS;
}

uint32_t XMPApp::GetStatus(uint32_t buffer) {
  if (XamState* state = CurrentState()) {
    kernel::IGuestThread* thread = state->thread_registry->CurrentThread();
    // A thread that is not a title thread waits on every query, which slows a polling loop; title
    // threads are answered at once. The wait comes before the state is read, so the answer is not
    // already old by that delay.
    if (thread != nullptr && !thread->IsTitleThread()) state->thread_registry->Delay(kStatusDelay);
  }
  const uint32_t out = Word(buffer, 4);
  ORB_LOG(XamLog(), Level::kTrace, "XMPGetStatus({:08X})", out);
  // The state is loaded atomically and without playlist_lock_, so a status query never waits for a
  // handler that holds the lock.
  StoreWord(out, static_cast<uint32_t>(state_.load()));
  return X_ERROR_SUCCESS;
}

}  // namespace orb::xam::apps
