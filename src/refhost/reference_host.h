#pragma once
// The reference host: a real implementation of every host service the module calls, and the
// title session that drives a loaded module through a title's life.
#include <filesystem>
#include <memory>
#include <optional>

#include "host/xam.h"
#include "refhost/guest_memory.h"
#include "refhost/interface_factory.h"
#include "refhost/logger.h"
#include "refhost/module_loader.h"
#include "refhost/module_registry.h"
#include "refhost/notification_broadcaster.h"
#include "refhost/object_table.h"
#include "refhost/overlapped_dispatcher.h"
#include "refhost/package_services.h"
#include "refhost/runtime_services.h"
#include "refhost/settings_registry.h"
#include "refhost/thread_registry.h"
#include "refhost/title_workspace.h"
#include "refhost/virtual_file_system.h"

namespace orb::refhost {

class ReferenceHost {
 public:
  ReferenceHost();
  ~ReferenceHost();
  ReferenceHost(const ReferenceHost&) = delete;
  ReferenceHost& operator=(const ReferenceHost&) = delete;

  // The bundle handed to StartTitle.
  xam::XAMKernelInterfaces KernelInterfaces(const std::filesystem::path& content_root);

  // Declared in construction order; destroyed in reverse.
  Logger logger;
  InterfaceFactory factory;
  SettingsRegistry settings;
  GuestMemory memory;
  TitleWorkspace workspace;
  ObjectTable objects;
  PackageServices packages;
  VirtualFileSystem vfs;
  ThreadRegistry threads;
  ModuleRegistry modules;
  NotificationBroadcaster notifier;
  OverlappedDispatcher overlapped;
  RuntimeControl runtime;
  DebugOutput debug_output;
};

struct TitleOptions {
  TitleModuleConfig module;
  std::filesystem::path content_root;
  uint8_t language = 1;
  xam::VideoMode video{};
  // Mounted as the title's game: device ("\Device\Game\") while the title runs, when set.
  std::optional<std::filesystem::path> game_directory;
  ui::IUISystem* ui = nullptr;
  input::IInputSystem* input = nullptr;
};

// A title running on a loaded module.
class TitleSession {
 public:
  TitleSession(ReferenceHost& host, LoadedModule& module);
  ~TitleSession();

  // Loads the title module, starts the title, attaches host systems and sets the language.
  Expected<void> Start(const TitleOptions& options);
  // Detaches host systems, shuts sockets, releases apps and stops the title.
  void Stop();
  bool running() const { return running_; }

 private:
  ReferenceHost& host_;
  LoadedModule& module_;
  bool running_ = false;
  bool game_mounted_ = false;
};

}  // namespace orb::refhost
