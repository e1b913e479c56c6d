#pragma once
// The online base app (app id 0xFC): logon, NAT type, service info, friends and presence, with
// fixed friendly answers; there is no online service behind it.
#include <cstdint>

#include "services/app_manager.h"

namespace orb::xam::apps {

inline constexpr uint32_t kMsgXFriendsCreateEnumerator = 0x00058020;
inline constexpr uint32_t kFriendItemSize = 196;

class XLiveBaseApp final : public XAMApplet {
 public:
  explicit XLiveBaseApp(const XAMKernelInterfaces& kernel);
  uint32_t HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) override;
  ~XLiveBaseApp() override;

 private:
  uint32_t CreateFriendsEnumerator(uint32_t buffer);
  uint32_t Load(uint32_t address) const { return LoadWord(address); }
  void Store(uint32_t address, uint32_t value) { StoreWord(address, value); }
};

}  // namespace orb::xam::apps
