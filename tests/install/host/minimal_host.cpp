// A minimal host: loads the module, lists the interfaces it offers and checks who it is.
#include <cstdio>
#include <string>
#include <vector>

#include "host/interface.h"
#include "host/xam.h"

#if defined(_WIN32)
#include <windows.h>
static void* OpenModule(const char* path) { return LoadLibraryA(path); }
static void* Entry(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
// Has to run before another Windows call replaces the thread's last error.
static std::string LoadError() { return "Windows error " + std::to_string(GetLastError()); }
#else
#include <dlfcn.h>
// RTLD_NOW resolves the module's undefined symbols during the load, so a missing function fails
// here with a message instead of at a later call. RTLD_LOCAL keeps its symbols out of the lookups
// of libraries loaded afterwards.
static void* OpenModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* Entry(void* library, const char* name) { return dlsym(library, name); }
// dlerror returns null when no error is pending, so this may be called only after a failed load.
static std::string LoadError() { return dlerror(); }
#endif

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : ORBXAM_MODULE_FILE;
  void* library = OpenModule(path);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, LoadError().c_str());
    return 1;
  }
  // A lookup by name carries no type: the casts alone tie these addresses to their signatures. An
  // absent name gives null, which is checked below before the first call.
  auto enumerate = reinterpret_cast<OrbEnumerateInterfacesFn>(Entry(library, "OrbEnumerateInterfaces"));
  auto create = reinterpret_cast<OrbCreateInterfaceFn>(Entry(library, "OrbCreateInterface"));
  auto identity = reinterpret_cast<OrbBuildIdentityFn>(Entry(library, "OrbBuildIdentity"));
  if (enumerate == nullptr || create == nullptr || identity == nullptr) {
    std::fprintf(stderr, "%s is not an orbxam module\n", path);
    return 1;
  }

  // Ask with capacity 0 for the count, then for the descriptors.
  std::vector<orb::InterfaceDescriptor> offered(enumerate(nullptr, 0));
  enumerate(offered.data(), static_cast<uint32_t>(offered.size()));
  for (const orb::InterfaceDescriptor& d : offered) std::printf("offers %s %u\n", d.name, d.version);

  // The interface comes back as an untyped pointer, so the name and version asked for have to fit
  // the type of the cast.
  auto* module = static_cast<orb::IModule*>(create("orb::IModule", 2));
  if (module == nullptr || module->GetName() != "orbxam") {
    std::fprintf(stderr, "the library is no orbxam module\n");
    return 1;
  }
  // Printed by its length, so the name needs no terminating zero; the precision of %.*s has to be
  // an int.
  std::printf("module %.*s, build %s\n", static_cast<int>(module->GetName().size()), module->GetName().data(),
              identity());
  for (const orb::InterfaceDescriptor& d : module->GetRequiredInterfaces()) {
    std::printf("requires %s %u\n", d.name, d.version);
  }
  auto* exports = static_cast<orb::xam::IXAMExports*>(create("orb::xam::IXAMExports", 1));
  if (exports == nullptr) return 1;
  std::printf("%zu exports, the first %.*s\n", exports->GetExports().size(),
              static_cast<int>(exports->GetExports()[0].name_length), exports->GetExports()[0].name);
  return 0;
}
