#pragma once
// The XAM system app (app id 0xFE): the target of XAM's own messages, among them the content
// aggregate enumeration and the device type of an open content root.
#include <cstdint>

#include "services/app_manager.h"

namespace orb::xam {
class ContentManager;
}

namespace orb::xam::apps {

inline constexpr uint32_t kMsgEnumerateContentAggregate = 0x0002000E;
inline constexpr uint32_t kMsgContentRootDeviceType = 0x00020021;
inline constexpr uint32_t kMsg00021012 = 0x00021012;
inline constexpr uint32_t kMsg00022005 = 0x00022005;

class XAMApp final : public XAMApplet {
 public:
  XAMApp(const XAMKernelInterfaces& kernel, ContentManager* content_manager);
  uint32_t HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) override;
  ~XAMApp() override;

 private:
  uint32_t EnumerateContentAggregate(uint32_t buffer);
  uint32_t ContentRootDeviceType(uint32_t buffer);

  ContentManager* content_manager_;
};

}  // namespace orb::xam::apps
