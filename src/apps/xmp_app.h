#pragma once
// The media player app (app id 0xFA): title playlists and their songs, the play state, volume,
// playback behaviour and controller. It plays no audio; it keeps the player's model, answers the
// title's messages and broadcasts the player's notifications so that titles waiting on them go on.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lock_rank.h"
#include "services/app_manager.h"

namespace orb::xam::apps {

inline constexpr uint32_t kMsgXmpPlayTitlePlaylist = 0x00070002;
inline constexpr uint32_t kMsgXmpContinue = 0x00070003;
inline constexpr uint32_t kMsgXmpStop = 0x00070004;
inline constexpr uint32_t kMsgXmpPause = 0x00070005;
inline constexpr uint32_t kMsgXmpNext = 0x00070006;
inline constexpr uint32_t kMsgXmpPrevious = 0x00070007;
inline constexpr uint32_t kMsgXmpSetPlaybackBehavior = 0x00070008;
inline constexpr uint32_t kMsgXmpGetStatus = 0x00070009;
inline constexpr uint32_t kMsgXmpGetVolume = 0x0007000B;
inline constexpr uint32_t kMsgXmpSetVolume = 0x0007000C;
inline constexpr uint32_t kMsgXmpCreateTitlePlaylist = 0x0007000D;
inline constexpr uint32_t kMsgXmpCurrentSongInfo = 0x0007000E;
inline constexpr uint32_t kMsgXmpDeleteTitlePlaylist = 0x00070013;
inline constexpr uint32_t kMsgXmpSetPlaybackController = 0x0007001A;
inline constexpr uint32_t kMsgXmpGetPlaybackController = 0x0007001B;
inline constexpr uint32_t kMsgXmpGetPlaybackBehavior = 0x00070029;
inline constexpr uint32_t kMsgXmp0007002E = 0x0007002E;
inline constexpr uint32_t kMsgXmpCaptureOutput = 0x0007003D;

inline constexpr uint32_t kXmpPlaylistLockRank = 0xFF;

class XMPApp final : public XAMApplet {
 public:
  enum class State : uint8_t { kStopped = 0, kPlaying = 1, kPaused = 2 };

  explicit XMPApp(const XAMKernelInterfaces& kernel);
  uint32_t HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) override;
  ~XMPApp() override;

 private:
  struct Song {
    uint32_t handle = 0;
    std::u16string file_path, title, artist, album, album_artist, genre;
    uint32_t track_number = 0, duration = 0, format = 0;
  };
  struct Playlist {
    uint32_t handle = 0;
    std::u16string name;
    uint32_t flags = 0;
    std::vector<std::unique_ptr<Song>> songs;
  };
  // The playlist lock, taken with its lock rank.
  // The mutex with its lock rank.
  class Lock : public platform::RankedLock {
   public:
    explicit Lock(std::mutex& mutex);
  };

  uint32_t Word(uint32_t buffer, uint32_t offset) const { return LoadWord(buffer + offset); }
  void BroadcastState(State state);
  State Stop();

  uint32_t PlayTitlePlaylist(uint32_t buffer);
  uint32_t Move(bool forward);
  uint32_t CreateTitlePlaylist(uint32_t buffer);
  uint32_t DeleteTitlePlaylist(uint32_t buffer);
  uint32_t CurrentSongInfo(uint32_t buffer);
  uint32_t GetStatus(uint32_t buffer);

  std::atomic<State> state_ = State::kStopped;  // written under the playlist lock, read without it
  uint32_t controller_ = 1;
  uint32_t playback_mode_ = 0;
  uint32_t repeat_mode_ = 0;
  uint32_t behavior_flags_ = 0;
  float volume_ = 1.0f;
  Playlist* current_playlist_ = nullptr;
  size_t current_song_ = 0;
  std::mutex playlist_lock_;
  std::unordered_map<uint32_t, std::unique_ptr<Playlist>> playlists_;
  uint32_t next_playlist_handle_ = 1;
  uint32_t next_song_handle_ = 1;
};

}  // namespace orb::xam::apps
