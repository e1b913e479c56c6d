/*
 * Wires the host services together, publishes them through the interface factory, and drives a
 * title from load to unload. ReferenceHost owns the services; TitleSession borrows a host and a
 * loaded module, passes the module the KernelInterfaces bundle at start, and takes things down in
 * a fixed order in Stop.
 */
#include "refhost/reference_host.h"

#include "base/app_factory.h"

namespace orb::refhost {
namespace {
constexpr std::string_view kGameDevice = "\\Device\\Game\\";
}  // namespace

ReferenceHost::ReferenceHost()
    : workspace(memory),
      objects(memory),
      threads(memory, objects),
      modules(memory, objects),
      notifier(objects),
      overlapped(memory, objects) {
  // The file system gets callables instead of references to the object table and package services.
  // Both are members declared before vfs, so they outlive it.
  vfs.SetEventSignaler([this](uint32_t handle) { (void)objects.SetEvent(handle); });
  vfs.SetPackageOpener(packages.Opener());
  settings.RegisterKernelDefaults();
  factory.Register("orb::ISettingsRegistry", 1, &settings);
  factory.Register("orb::ILogger", 2, &logger);
  factory.Register("orb::kernel::IObjectTable", 2, &objects);
  factory.Register("orb::kernel::IThreadRegistry", 2, &threads);
  factory.Register("orb::kernel::IModuleRegistry", 1, &modules);
  factory.Register("orb::kernel::INotificationBroadcaster", 1, &notifier);
  factory.Register("orb::kernel::IOverlappedDispatcher", 1, &overlapped);
  // Published last, once the registrations above are in place, so a lookup finds the full set.
  detail::SetAppInterfaceFactory(&factory);
}

ReferenceHost::~ReferenceHost() {
  // Withdraws the factory only if it is still this host's; one installed since by another host
  // stays.
  if (detail::GetAppInterfaceFactory() == &factory) detail::SetAppInterfaceFactory(nullptr);
  // Queued and running work finishes here, while the other members still exist.
  overlapped.Drain();
  threads.StopAll();
}

// The bundle holds pointers to this host's members and must not be used after the host is
// destroyed.
xam::XAMKernelInterfaces ReferenceHost::KernelInterfaces(const std::filesystem::path& content_root) {
  xam::XAMKernelInterfaces kernel;
  kernel.runtime_control = &runtime;
  kernel.debug_output = &debug_output;
  kernel.guest_memory = &memory;
  kernel.title_workspace = &workspace;
  kernel.file_system = &vfs;
  kernel.package_services = &packages;
  kernel.membase = memory.membase();
  kernel.content_root = content_root;
  return kernel;
}

TitleSession::TitleSession(ReferenceHost& host, LoadedModule& module) : host_(host), module_(module) {}

// Stop uses both the host and the module, so they must outlive the session.
TitleSession::~TitleSession() { Stop(); }

Expected<void> TitleSession::Start(const TitleOptions& options) {
  // A second Start ends the running title first.
  Stop();
  auto loaded = host_.modules.LoadTitleModule(options.module);
  if (!loaded) return std::unexpected(loaded.error());
  if (options.game_directory) {
    if (auto mounted = host_.vfs.MountDirectory(kGameDevice, *options.game_directory); !mounted) {
      host_.modules.UnloadTitleModule();
      return mounted;
    }
    game_mounted_ = true;
    (void)host_.vfs.CreateLink("game:", kGameDevice);
  }
  auto started = module_.lifecycle()->StartTitle(host_.KernelInterfaces(options.content_root));
  if (!started) {
    host_.modules.UnloadTitleModule();
    return started;
  }
  // Set only after StartTitle succeeds, so Stop never calls StopTitle for a title that did not
  // start.
  running_ = true;
  module_.lifecycle()->AttachHostSystems(options.ui, options.input, options.video);
  module_.lifecycle()->SetLanguage(options.language);
  return {};
}

void TitleSession::Stop() {
  // Makes a repeated Stop harmless, such as the destructor's after an explicit one.
  if (!running_) return;
  running_ = false;
  xam::IXAMTitleLifecycle* lifecycle = module_.lifecycle();
  lifecycle->DetachHostSystems();
  lifecycle->ShutdownSockets();
  // Work still queued may use the apps or the title, so it runs out before either is released.
  host_.overlapped.Drain();
  lifecycle->ReleaseApps();
  lifecycle->StopTitle();
  host_.modules.UnloadTitleModule();
  if (game_mounted_) {
    (void)host_.vfs.RemoveLink("game:");
    (void)host_.vfs.Unmount(kGameDevice);
    game_mounted_ = false;
  }
}

}  // namespace orb::refhost
