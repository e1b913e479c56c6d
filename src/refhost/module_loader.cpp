/*
 * Loads a XAM module library and connects it to the host. Open resolves the entry points,
 * Handshake attaches the module and stores its interfaces, and Shutdown clears its settings and
 * detaches it. The stored interface pointers are null until Handshake has fetched them, so it
 * comes before any use of the accessors. Their code lives in the library, so none of them may be
 * used after the LoadedModule is destroyed.
 */
#include "refhost/module_loader.h"

#include <fmt/format.h>

#include "base/platform/shared_library.h"
#include "base/string_util.h"

namespace orb::refhost {

Expected<std::unique_ptr<LoadedModule>> LoadedModule::Open(const std::filesystem::path& path) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<LoadedModule> loaded(new LoadedModule());
  loaded->path_ = path;
  auto handle = platform::OpenSharedLibrary(path);
  if (!handle) {
    return MakeError(ErrorCode::kNotFound,
                     fmt::format("cannot load the module '{}': {}", string::PathToUTF8(path), handle.error().message));
  }
  loaded->handle_ = *handle;
  auto resolve = [&](const char* name) -> void* { return platform::FindLibrarySymbol(loaded->handle_, name); };
  loaded->create_ = reinterpret_cast<OrbCreateInterfaceFn>(resolve("OrbCreateInterface"));
  loaded->enumerate_ = reinterpret_cast<OrbEnumerateInterfacesFn>(resolve("OrbEnumerateInterfaces"));
  loaded->identity_ = reinterpret_cast<OrbBuildIdentityFn>(resolve("OrbBuildIdentity"));
  for (auto [fn, name] : {std::pair<bool, const char*>{loaded->create_ != nullptr, "OrbCreateInterface"},
                          {loaded->enumerate_ != nullptr, "OrbEnumerateInterfaces"},
                          {loaded->identity_ != nullptr, "OrbBuildIdentity"}}) {
    // Returning here drops `loaded`, whose destructor closes the library again.
    if (!fn) {
      return MakeError(ErrorCode::kNotSupported,
                       fmt::format("the module '{}' has no entry point {}", string::PathToUTF8(path), name));
    }
  }
  return loaded;
}

LoadedModule::~LoadedModule() {
  // Shutdown has to come first: ClearSettings and Detach run code in the library that the next
  // line closes.
  Shutdown();
  platform::CloseSharedLibrary(handle_);
}

std::vector<InterfaceDescriptor> LoadedModule::EnumerateInterfaces() const {
  // A first call without a buffer asks for the count, and a second one fills an array of that
  // size.
  const uint32_t count = enumerate_(nullptr, 0);
  std::vector<InterfaceDescriptor> out(count);
  if (count > 0) enumerate_(out.data(), count);
  return out;
}

void* LoadedModule::EntryPoint(const char* name) const { return platform::FindLibrarySymbol(handle_, name); }

std::string LoadedModule::BuildIdentity() const { return identity_(); }

IInterface* LoadedModule::CreateInterface(const char* name, int32_t version) const { return create_(name, version); }

Expected<void> LoadedModule::Handshake(IInterfaceFactory& host) {
  module_ = static_cast<IModule*>(create_("orb::IModule", 2));
  if (module_ == nullptr) return MakeError(ErrorCode::kNotSupported, "the module does not offer orb::IModule 2");
  // Requirements are checked before Attach, so a module is not attached to a host that lacks an
  // interface it needs. The error names the first one missing.
  for (const InterfaceDescriptor& required : module_->GetRequiredInterfaces()) {
    if (!host.HasInterface(required.name, required.version)) {
      return MakeError(ErrorCode::kNotSupported,
                       fmt::format("the module requires {} {}, which this host does not offer", required.name,
                                   required.version));
    }
  }
  if (auto attached = module_->Attach(host); !attached) {
    return MakeError(ErrorCode::kInvalidConfiguration, fmt::format("the module refused to attach: {}", attached.error().message));
  }
  // Set as soon as Attach succeeds, so when a later step fails, Shutdown still clears the settings
  // and detaches. A refused attach leaves it false, and Detach is then not called.
  attached_ = true;
  if (auto loaded = module_->LoadSettings(); !loaded) {
    return MakeError(ErrorCode::kInvalidConfiguration,
                     fmt::format("the module could not load its settings: {}", loaded.error().message));
  }
  // static_cast checks nothing at run time, so each name and version must belong to the type it is
  // cast to. Change the three together.
  exports_ = static_cast<xam::IXAMExports*>(create_("orb::xam::IXAMExports", 1));
  language_ = static_cast<xam::IXAMLanguage*>(create_("orb::xam::IXAMLanguage", 2));
  lifecycle_ = static_cast<xam::IXAMTitleLifecycle*>(create_("orb::xam::IXAMTitleLifecycle", 2));
  title_services_ = static_cast<xam::IXAMTitleServices*>(create_("orb::xam::IXAMTitleServices", 2));
  if (!exports_ || !language_ || !lifecycle_ || !title_services_) {
    return MakeError(ErrorCode::kNotSupported, "the module does not offer the XAM interfaces this host needs");
  }
  return {};
}

void LoadedModule::Shutdown() {
  if (module_ != nullptr && attached_) {
    module_->ClearSettings();
    module_->Detach();
  }
  // Makes a second call do nothing, such as the destructor's after an explicit Shutdown.
  attached_ = false;
}

xam::GuestThunk LoadedModule::FindExport(std::string_view name) const {
  if (exports_ == nullptr) return nullptr;
  // Searches the list in order on each call and returns the first entry whose name matches.
  for (const xam::ExportEntry& entry : exports_->GetExports()) {
    if (entry.view() == name) return entry.thunk;
  }
  return nullptr;
}

std::filesystem::path DefaultModulePath() {
#if defined(_WIN32)
  constexpr const char* kModuleFile = "orbxam.dll";
#else
  constexpr const char* kModuleFile = "liborbxam.so";
#endif
  const std::filesystem::path self = platform::RunningProgramPath();
  // When the program's own path is unknown, the result is the bare file name without a directory.
  if (self.empty()) return kModuleFile;
  return self.parent_path() / kModuleFile;
}

}  // namespace orb::refhost
