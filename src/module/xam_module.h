/*
 * Declares the single object through which the host attaches the module, loads its settings and
 * obtains its interfaces. The implementations are direct members, so a pointer handed out for one
 * is valid only while the module object exists.
 */
#pragma once
#include <span>
#include <string_view>

#include "host/interface.h"
#include "host/logger.h"
#include "host/settings.h"
#include "module/export_registry.h"
#include "module/title_lifecycle.h"
#include "services/language.h"

namespace orb::xam {

// The module object: answers the host's interface requests. One per loaded module.
class XAMModule final : public IModule {
 public:
  XAMModule() = default;
  ~XAMModule() override;

  std::string_view GetName() const override;
  std::span<const InterfaceDescriptor> GetRequiredInterfaces() const override;
  std::span<const InterfaceDescriptor> GetProvidedInterfaces() const override;
  Expected<void> Attach(IInterfaceFactory& host) override;
  void Detach() override;
  Expected<void> LoadSettings() override;
  void ClearSettings() override;
  IInterface* QueryInterface(std::string_view name, uint32_t version) override;

  XAMTitleLifecycle& lifecycle() { return lifecycle_; }

 private:
  XAMTitleLifecycle lifecycle_;
  XAMLanguage language_;
  XAMExports exports_;
  // Both pointers are borrowed from the host's factory: Attach sets them, Detach nulls them, and
  // LoadSettings returns an error while this one is null.
  ISettingsRegistry* settings_ = nullptr;
  ILogger* logger_ = nullptr;
};

XAMModule& GetModule();

}  // namespace orb::xam
