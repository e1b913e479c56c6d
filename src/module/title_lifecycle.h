#pragma once
#include <memory>

#include "host/xam.h"
#include "module/xam_state.h"

namespace orb::xam {

// Drives the per-title state for the host, and gives the host the title's managers.
class XAMTitleLifecycle final : public IXAMTitleLifecycle, public IXAMTitleServices {
 public:
  XAMTitleLifecycle() = default;
  ~XAMTitleLifecycle() override;

  Expected<void> StartTitle(const XAMKernelInterfaces& kernel) override;
  void AttachHostSystems(ui::IUISystem* ui, input::IInputSystem* input, const VideoMode& mode) override;
  void SetLanguage(uint8_t language) override;
  void DetachHostSystems() override;
  void ShutdownSockets() override;
  void ReleaseApps() override;
  void StopTitle() override;

  IContentManager* GetContentManager() override;
  IAchievementManager* GetAchievementManager() override;
  uint32_t GetTitleId() override;
  Expected<void> GetTitleResource(std::unique_ptr<kernel::ITitleData>& out) override;
  std::string GetLaunchPath() override;

  XamState* state() const { return state_.get(); }

 private:
  // Builds a state in the order of title start; throws what construction throws.
  static std::unique_ptr<XamState> BuildState(const XAMKernelInterfaces& kernel);

  std::unique_ptr<XamState> state_;
};

}  // namespace orb::xam
