#pragma once
// The system apps and the message dispatch that reaches them.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host/xam.h"
#include "module/api.h"

namespace orb::xam {

inline constexpr uint32_t kAppXmp = 0xFA;
inline constexpr uint32_t kAppXgi = 0xFB;
inline constexpr uint32_t kAppXLiveBase = 0xFC;
inline constexpr uint32_t kAppXam = 0xFE;

// Base of the system apps: each answers the numbered messages sent to its app id.
class ORBXAM_API XAMApplet {
 public:
  virtual uint32_t HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) = 0;
  virtual ~XAMApplet();

  uint32_t GetAppID() const;

 protected:
  XAMApplet(const XAMKernelInterfaces& kernel, uint32_t app_id);
  XAMApplet(const XAMApplet& other);

  // Values of a message's parameter block: read only from committed guest memory (0 where it is
  // not), written only into it (dropped where it is not). Address 0 is never committed.
  bool Committed(uint32_t address, uint32_t size) const;
  uint16_t LoadHalf(uint32_t address) const;
  uint32_t LoadWord(uint32_t address) const;
  uint64_t LoadQuad(uint32_t address) const;
  void StoreWord(uint32_t address, uint32_t value);

  XAMKernelInterfaces kernel_;
  uint8_t* membase_;
  uint32_t app_id_;
};

class AppManager {
 public:
  AppManager() = default;
  // Destroys the map, then the applets in registration order.
  ~AppManager() {
    by_id_.clear();
    for (auto& app : apps_) app.reset();
  }
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // The manager owns the applet from now on; an existing entry for its id is kept.
  ORBXAM_API void RegisterApp(std::unique_ptr<XAMApplet> app);
  // Whether an app with that id is registered.
  ORBXAM_API bool HasApp(uint32_t app) const;
  // Both run the handler on the calling thread; 0x80070490 when no app has that id.
  ORBXAM_API uint32_t DispatchMessageSync(uint32_t app, uint32_t message, uint32_t buffer, uint32_t length);
  ORBXAM_API uint32_t DispatchMessageAsync(uint32_t app, uint32_t message, uint32_t buffer, uint32_t length);

 private:
  uint32_t Dispatch(const char* mode, uint32_t app, uint32_t message, uint32_t buffer, uint32_t length);

  std::vector<std::unique_ptr<XAMApplet>> apps_;
  std::unordered_map<uint32_t, XAMApplet*> by_id_;
};

}  // namespace orb::xam
