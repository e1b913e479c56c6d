/*
 * Presents the module to its host through three exported C functions and one static module object.
 * OrbCreateInterface hands out the module itself or, through QueryInterface, one of the interfaces
 * it provides, and OrbEnumerateInterfaces lists what can be asked for. Attach has to come before
 * LoadSettings, which reads the settings registry that Attach fetches and Detach forgets.
 */
#include "module/xam_module.h"

#include <array>
#include <cstring>

#include "module/api.h"
#include "module/export_registry.h"
#include "module/log_categories.h"
#include "module/runtime_settings.h"

#ifndef ORBXAM_BUILD_IDENTITY
#define ORBXAM_BUILD_IDENTITY "orbxam 0.1.0"
#endif

namespace orb::xam {
namespace {

constexpr std::string_view kModuleName = "orbxam";
constexpr std::string_view kIModule = "orb::IModule";

constexpr std::array<InterfaceDescriptor, 2> kRequired{{
    {"orb::ISettingsRegistry", 1, 0},
    {"orb::ILogger", 2, 0},
}};

// Names and major versions here must agree with the cases in QueryInterface; an entry added only
// here would be announced to the host and then answered with null.
constexpr std::array<InterfaceDescriptor, 4> kProvided{{
    {"orb::xam::IXAMTitleLifecycle", 2, 0},
    {"orb::xam::IXAMTitleServices", 2, 0},
    {"orb::xam::IXAMLanguage", 2, 0},
    {"orb::xam::IXAMExports", 1, 1},
}};

log::LogCategory* const kRegisteredCategories[] = {&XamLog()};

}  // namespace

// The first call constructs the object, exactly once even when several threads race for it. The
// interfaces handed out are its members and live as long as it does.
XAMModule& GetModule() {
  static XAMModule module;
  return module;
}

XAMModule::~XAMModule() = default;  // the lifecycle member tears down a running title

std::string_view XAMModule::GetName() const { return kModuleName; }

std::span<const InterfaceDescriptor> XAMModule::GetRequiredInterfaces() const { return kRequired; }

std::span<const InterfaceDescriptor> XAMModule::GetProvidedInterfaces() const { return kProvided; }

Expected<void> XAMModule::Attach(IInterfaceFactory& host) {
  settings_ = static_cast<ISettingsRegistry*>(host.CreateInterface("orb::ISettingsRegistry", 1));
  logger_ = static_cast<ILogger*>(host.CreateInterface("orb::ILogger", 2));
  // The result is kept instead of being returned at once, so refused exports are still reported
  // when registering the categories failed.
  auto registered = logger_->RegisterCategories(kRegisteredCategories);
  // A registration the table refused (a name not in it, or one registered twice) is a build
  // fault: said loudly as soon as there is a log.
  for (const ExportRegistration* node = RefusedExportRegistrations(); node != nullptr; node = node->next) {
    ORB_LOG(XamLog(), Level::kCritical, "export registration refused: {} is not a free name of the export table",
            std::string_view(node->name, node->name_length));
  }
  return registered;
}

void XAMModule::Detach() {
  // The check lets Detach run without an earlier Attach, or twice.
  if (logger_ != nullptr) logger_->UnregisterCategories(kRegisteredCategories);
  settings_ = nullptr;
  logger_ = nullptr;
}

Expected<void> XAMModule::LoadSettings() {
  if (settings_ == nullptr) {
    return MakeError(ErrorCode::kInvalidConfiguration, "the module is not attached to a settings registry");
  }
  return LoadRuntimeSettings(*settings_);
}

void XAMModule::ClearSettings() { ClearRuntimeSettings(); }

IInterface* XAMModule::QueryInterface(std::string_view name, uint32_t version) {
  // Switching on the length leaves at most one string comparison per request. Each label must
  // equal the length of its literal ("orb::xam::IXAMExports" has 21 characters), so renaming an
  // interface means changing its label too, or it is never found.
  switch (name.size()) {
    case 21:
      if (name == "orb::xam::IXAMExports" && version == 1) return &exports_;
      break;
    case 22:
      if (name == "orb::xam::IXAMLanguage" && version == 2) return &language_;
      break;
    case 27:
      // The lifecycle object implements two interfaces, and the cast selects the one that was
      // named. The caller receives only an IInterface pointer and has to get the matching base.
      if (name == "orb::xam::IXAMTitleServices" && version == 2) return static_cast<IXAMTitleServices*>(&lifecycle_);
      break;
    case 28:
      if (name == "orb::xam::IXAMTitleLifecycle" && version == 2) return static_cast<IXAMTitleLifecycle*>(&lifecycle_);
      break;
    default:
      break;
  }
  return nullptr;
}

}  // namespace orb::xam

using orb::xam::GetModule;
using orb::xam::kIModule;

extern "C" ORBXAM_API orb::IInterface* OrbCreateInterface(const char* name, int32_t version) {
  if (name == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  orb::xam::XAMModule& module = GetModule();
  // The module itself is answered here, since QueryInterface does not know its name. Comparing
  // lengths first keeps memcmp within both strings. A negative version becomes a large unsigned
  // number in the call below and matches nothing there.
  if (length == kIModule.size() && version == 2 && std::memcmp(name, kIModule.data(), length) == 0) {
    return &module;
  }
  return module.QueryInterface(std::string_view(name, length), static_cast<uint32_t>(version));
}

// Fills `out` with up to `capacity` descriptors (orb::IModule first, then the provided
// interfaces) and returns how many there are; allocates nothing.
extern "C" ORBXAM_API uint32_t OrbEnumerateInterfaces(orb::InterfaceDescriptor* out, uint32_t capacity) {
  orb::xam::XAMModule& module = GetModule();
  uint32_t count = 0;
  const auto add = [&](const orb::InterfaceDescriptor& descriptor) {
    // Counting continues past the capacity, so a caller can pass null to learn the size and then
    // call again. With a capacity of 2, two descriptors are written and 5 is returned.
    if (out != nullptr && count < capacity) out[count] = descriptor;
    ++count;
  };
  add({"orb::IModule", 2, 0});
  for (const orb::InterfaceDescriptor& d : module.GetProvidedInterfaces()) {
    if (std::strlen(d.name) == kIModule.size() && std::memcmp(d.name, kIModule.data(), kIModule.size()) == 0) continue;
    add(d);
  }
  return count;
}

extern "C" ORBXAM_API const char* OrbBuildIdentity() { return ORBXAM_BUILD_IDENTITY; }
