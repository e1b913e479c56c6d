#pragma once
// The interfaces the XAM module offers to its host, and what the host hands it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/interface.h"

namespace orb::kernel {
class IRuntimeControl;
class IDebugOutput;
class IGuestMemory;
class ITitleWorkspace;
class IFileSystem;
class IPackageServices;
class ITitleData;
}  // namespace orb::kernel
namespace orb::ui {
class IUISystem;
}
namespace orb::input {
class IInputSystem;
}

namespace orb::xam {

// The host's record of a guest thread's registers. Registers hold host-order values.
struct GuestContext {
  uint64_t r3;
  uint64_t r0;
  uint64_t r1;
  uint64_t r2;
  uint64_t r4;
  uint64_t r5;
  uint64_t r6;
  uint64_t r7;
  uint64_t r8;
  uint64_t r9;
  uint64_t r10;
  uint64_t r11_r31[21];
  uint64_t lr, ctr, xer, msr;
  uint32_t cr;
  uint32_t fpscr;
  double f[32];
  uint8_t vector_state[0xA60 - 0x228];  // v0-v127 (16 bytes each) and host bookkeeping
  uint8_t* stop_flag;                    // bit 0 set: the host asks the thread to stop; may be null
};
static_assert(offsetof(GuestContext, r3) == 0x00);
static_assert(offsetof(GuestContext, r1) == 0x10);
static_assert(offsetof(GuestContext, r4) == 0x20);
static_assert(offsetof(GuestContext, r5) == 0x28);
static_assert(offsetof(GuestContext, r6) == 0x30);
static_assert(offsetof(GuestContext, r7) == 0x38);
static_assert(offsetof(GuestContext, r8) == 0x40);
static_assert(offsetof(GuestContext, r9) == 0x48);
static_assert(offsetof(GuestContext, r10) == 0x50);
static_assert(offsetof(GuestContext, stop_flag) == 0xA60);

using GuestThunk = void (*)(GuestContext* context, uint8_t* membase);

// One entry of the export table: 24 bytes.
struct ExportEntry {
  const char* name;
  size_t name_length;
  GuestThunk thunk;

  std::string_view view() const { return {name, name_length}; }
};
static_assert(sizeof(ExportEntry) == 24);

// "orb::xam::IXAMExports" version 1.
class IXAMExports : public IInterface {
 public:
  // slot 1
  virtual std::span<const ExportEntry> GetExports() const = 0;
};

// The host services of a running title.
struct XAMKernelInterfaces {
  kernel::IRuntimeControl* runtime_control = nullptr;
  kernel::IDebugOutput* debug_output = nullptr;
  kernel::IGuestMemory* guest_memory = nullptr;
  kernel::ITitleWorkspace* title_workspace = nullptr;
  kernel::IFileSystem* file_system = nullptr;
  kernel::IPackageServices* package_services = nullptr;
  uint8_t* membase = nullptr;
  std::filesystem::path content_root;
};

struct VideoMode {
  uint32_t width = 1280;
  uint32_t height = 720;
  float refresh_rate = 60.0f;
};

class IContentManager;
class IAchievementManager;

// "orb::xam::IXAMTitleLifecycle" version 2.
class IXAMTitleLifecycle : public IInterface {
 public:
  // slot 1
  virtual Expected<void> StartTitle(const XAMKernelInterfaces& kernel) = 0;
  // slot 2
  virtual void AttachHostSystems(ui::IUISystem* ui, input::IInputSystem* input, const VideoMode& mode) = 0;
  // slot 3
  virtual void SetLanguage(uint8_t language) = 0;
  // slot 4
  virtual void DetachHostSystems() = 0;
  // slot 5
  virtual void ShutdownSockets() = 0;
  // slot 6
  virtual void ReleaseApps() = 0;
  // slot 7
  virtual void StopTitle() = 0;
};

// "orb::xam::IXAMTitleServices" version 2. Every operation requires a running title.
class IXAMTitleServices : public IInterface {
 public:
  // slot 1
  virtual IContentManager* GetContentManager() = 0;
  // slot 2
  virtual IAchievementManager* GetAchievementManager() = 0;
  // slot 3
  virtual uint32_t GetTitleId() = 0;
  // slot 4: the title's own resource block, read by the host's package services.
  virtual Expected<void> GetTitleResource(std::unique_ptr<kernel::ITitleData>& out) = 0;
  // slot 5: the executable the title asked to launch next (XamLoaderLaunchTitle); empty when
  // it asked for none.
  virtual std::string GetLaunchPath() = 0;
};

// "orb::xam::IXAMLanguage" version 2.
class IXAMLanguage : public IInterface {
 public:
  // slot 1: the console language (XLanguage) that best matches the host's locales.
  virtual uint8_t DetectHostLanguage(ui::IUISystem& ui) = 0;
};

}  // namespace orb::xam
