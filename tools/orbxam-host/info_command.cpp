/*
 * Opens the module, shakes hands with a reference host and prints to stdout what the module tells
 * about itself. OpenModuleOrReport is also how RunScriptFiles gets its module. Each failure that
 * RunInfo checks for ends in a message on stderr and status 2.
 */
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "refhost/reference_host.h"
#include "tools/orbxam-host/commands.h"
#include "tools/orbxam-host/host_language.h"
#include "base/string_util.h"

namespace orbhost {

// A null result means the reason is already on stderr, so a caller only decides what follows:
// RunInfo returns 2, RunScriptFiles counts each file as failed.
std::unique_ptr<orb::refhost::LoadedModule> OpenModuleOrReport(const GlobalOptions& options) {
  const std::filesystem::path path = options.module_path.value_or(orb::refhost::DefaultModulePath());
  auto opened = orb::refhost::LoadedModule::Open(path);
  if (!opened) {
    fmt::print(stderr, "orbxam-host: {}\n", opened.error().message);
    return nullptr;
  }
  return std::move(*opened);
}

int RunInfo(const GlobalOptions& options, std::span<char*> args) {
  if (!args.empty()) {
    fmt::print(stderr, "orbxam-host: info takes no arguments\n");
    return 2;
  }
  auto module = OpenModuleOrReport(options);
  if (!module) return 2;
  // The handshake gives the module this host's factory, so the host has to exist until Shutdown at
  // the end has run.
  orb::refhost::ReferenceHost host;
  if (auto handshake = module->Handshake(host.factory); !handshake) {
    fmt::print(stderr, "orbxam-host: handshake refused: {}\n", handshake.error().message);
    return 2;
  }
  fmt::print("module: {}\n", module->module()->GetName());
  fmt::print("build: {}\n", module->BuildIdentity());
  fmt::print("path: {}\n", orb::string::PathToUTF8(module->path()));
  fmt::print("interfaces:\n");
  for (const orb::InterfaceDescriptor& d : module->EnumerateInterfaces()) {
    fmt::print("  {:<30} version {}  flags {}\n", d.name, d.version, d.flags);
  }
  fmt::print("requires:\n");
  for (const orb::InterfaceDescriptor& d : module->module()->GetRequiredInterfaces()) {
    fmt::print("  {:<30} version {}\n", d.name, d.version);
  }
  const uint8_t detected = DetectedLanguage(*module->language());
  fmt::print("language: {} (detected from the host's locale settings)\n", detected);
  const auto exports = module->exports()->GetExports();
  fmt::print("exports: {}\n", exports.size());
  for (const orb::xam::ExportEntry& entry : exports) fmt::print("  {}\n", entry.view());
  module->Shutdown();
  return 0;
}

}  // namespace orbhost
