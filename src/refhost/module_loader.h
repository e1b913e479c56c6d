#pragma once
// Loads the XAM module by file name and performs the host's side of the handshake.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/interface.h"
#include "host/xam.h"

namespace orb::refhost {

class LoadedModule {
 public:
  // dlopen and resolve the three entry functions. kNotFound: no such library or it cannot be
  // loaded; kNotSupported: an entry function is missing.
  static Expected<std::unique_ptr<LoadedModule>> Open(const std::filesystem::path& path);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Every interface the module offers, in its order.
  std::vector<InterfaceDescriptor> EnumerateInterfaces() const;
  std::string BuildIdentity() const;
  IInterface* CreateInterface(const char* name, int32_t version) const;
  // Any symbol the library exports, or null.
  void* EntryPoint(const char* name) const;

  // Attach, load settings, and take the exports, language, lifecycle and title services.
  Expected<void> Handshake(IInterfaceFactory& host);
  // Clear settings and detach.
  void Shutdown();

  IModule* module() const { return module_; }
  xam::IXAMExports* exports() const { return exports_; }
  xam::IXAMTitleLifecycle* lifecycle() const { return lifecycle_; }
  xam::IXAMTitleServices* title_services() const { return title_services_; }
  xam::IXAMLanguage* language() const { return language_; }
  // The thunk of an export, or null.
  xam::GuestThunk FindExport(std::string_view name) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  LoadedModule() = default;

  void* handle_ = nullptr;
  std::filesystem::path path_;
  OrbCreateInterfaceFn create_ = nullptr;
  OrbEnumerateInterfacesFn enumerate_ = nullptr;
  OrbBuildIdentityFn identity_ = nullptr;
  IModule* module_ = nullptr;
  xam::IXAMExports* exports_ = nullptr;
  xam::IXAMTitleLifecycle* lifecycle_ = nullptr;
  xam::IXAMTitleServices* title_services_ = nullptr;
  xam::IXAMLanguage* language_ = nullptr;
  bool attached_ = false;
};

// liborbxam.so beside the running executable.
std::filesystem::path DefaultModulePath();

}  // namespace orb::refhost
