#pragma once
// The interface machinery shared by hosts and modules.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/app_factory.h"
#include "base/error.h"

namespace orb {

class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

// Base of every interface handed across the host/module boundary.
class IInterface : NonCopyable {
 public:
  virtual ~IInterface() = default;
};

// A published interface: 16 bytes, copied to the host unchanged.
struct InterfaceDescriptor {
  const char* name;
  uint32_t version;
  uint32_t flags;
};
static_assert(sizeof(InterfaceDescriptor) == 16);
static_assert(offsetof(InterfaceDescriptor, version) == 8);
static_assert(offsetof(InterfaceDescriptor, flags) == 12);

// The host's interface factory (reached with orb::detail::GetAppInterfaceFactory()).
class IInterfaceFactory {
 public:
  virtual ~IInterfaceFactory() = default;
  // slot 1
  virtual IInterface* CreateInterface(std::string_view name, uint32_t version) = 0;
  // slot 2: whether the factory offers the interface at that version.
  virtual bool HasInterface(std::string_view name, uint32_t version) = 0;
};

// A loadable module as the host sees it.
class IModule : public IInterface {
 public:
  // slot 1
  virtual std::string_view GetName() const = 0;
  // slot 2
  virtual std::span<const InterfaceDescriptor> GetRequiredInterfaces() const = 0;
  // slot 3
  virtual std::span<const InterfaceDescriptor> GetProvidedInterfaces() const = 0;
  // slot 4
  virtual Expected<void> Attach(IInterfaceFactory& host) = 0;
  // slot 5
  virtual void Detach() = 0;
  // slot 6
  virtual Expected<void> LoadSettings() = 0;
  // slot 7
  virtual void ClearSettings() = 0;
  // slot 8
  virtual IInterface* QueryInterface(std::string_view name, uint32_t version) = 0;
};

}  // namespace orb

// The module's exported entry functions, resolved by the host with dlsym.
extern "C" {
using OrbCreateInterfaceFn = orb::IInterface* (*)(const char* name, int32_t version);
using OrbEnumerateInterfacesFn = uint32_t (*)(orb::InterfaceDescriptor* out, uint32_t capacity);
using OrbBuildIdentityFn = const char* (*)();
}
