#pragma once
// The game interface app (app id 0xFB): contexts, properties, achievements, sessions and
// statistics. Achievements are written to the achievement manager; everything else is accepted
// and logged so that titles proceed as if offline matchmaking and statistics worked.
#include <cstdint>

#include "services/app_manager.h"

namespace orb::xam {
class IAchievementManager;
}

namespace orb::xam::apps {

inline constexpr uint32_t kMsgXgiUserWriteAchievements = 0x000B0008;
inline constexpr uint32_t kMsgXgiUserGetContext = 0x000B0041;
// The most achievements one XGIUserWriteAchievements may carry.
inline constexpr uint32_t kMaxWrittenAchievements = 1000;

class XGIApp final : public XAMApplet {
 public:
  XGIApp(const XAMKernelInterfaces& kernel, IAchievementManager* achievements);
  uint32_t HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) override;
  ~XGIApp() override;

 private:
  uint32_t WriteAchievements(uint32_t buffer, uint32_t length);
  uint32_t GetContext(uint32_t buffer);
  // The big-endian word (or half or double word) at buffer + offset; 0 where it is not committed.
  uint32_t Word(uint32_t buffer, uint32_t offset) const { return LoadWord(buffer + offset); }
  uint16_t Half(uint32_t buffer, uint32_t offset) const { return LoadHalf(buffer + offset); }
  uint64_t Quad(uint32_t buffer, uint32_t offset) const { return LoadQuad(buffer + offset); }

  IAchievementManager* achievements_;
};

}  // namespace orb::xam::apps
