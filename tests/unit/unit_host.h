#pragma once
// What the tests of the module's own copy share: its export table by name, and host services
// that pass every call on to the reference host's so a test overrides only what it changes.
#include <string_view>

#include "host/services.h"
#include "module/export_registry.h"

namespace orb::testkit {

// The thunk of the module's own copy for a full table name; null when it is not registered.
inline xam::GuestThunk UnitExport(std::string_view name) {
  for (const xam::ExportEntry& entry : xam::BuildExportTable()) {
    if (entry.view() == name) return entry.thunk;
  }
  return nullptr;
}

class ForwardingGuestMemory : public kernel::IGuestMemory {
 public:
  explicit ForwardingGuestMemory(kernel::IGuestMemory& inner) : inner_(inner) {}
  uint32_t Allocate(uint32_t size, uint32_t alignment, uint32_t flags) override {
    return inner_.Allocate(size, alignment, flags);
  }
  void Free(uint32_t address, uint32_t flags) override { inner_.Free(address, flags); }
  bool IsCommitted(uint32_t address) override { return inner_.IsCommitted(address); }
  uint32_t AllocatePhysical(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) override {
    return inner_.AllocatePhysical(a, b, c, d, e, f);
  }
  uint8_t* GetMembase() override { return inner_.GetMembase(); }
  uint32_t QueryBlockSize(uint32_t address) override { return inner_.QueryBlockSize(address); }
  bool IsRangeCommitted(uint32_t address, uint64_t size) override { return inner_.IsRangeCommitted(address, size); }
  bool WriteCommitted(uint32_t address, const void* data, uint32_t size) override {
    return inner_.WriteCommitted(address, data, size);
  }

 protected:
  kernel::IGuestMemory& inner_;
};

}  // namespace orb::testkit
