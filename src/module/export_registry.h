#pragma once
#include <cstddef>
#include <span>
#include <string_view>

#include "host/xam.h"

namespace orb::xam {

// One static node per export (32 bytes), linked in registration order.
struct ExportRegistration {
  const char* name;
  size_t name_length;
  GuestThunk thunk;
  ExportRegistration* next;
};
static_assert(sizeof(ExportRegistration) == 32);

// Appends a node to the registration list. Static initialisers only.
ExportRegistration* AddExportRegistration(ExportRegistration* node, std::string_view name, GuestThunk thunk);

// The table, built once from the registration list.
std::span<const ExportEntry> BuildExportTable();

class XAMExports final : public IXAMExports {
 public:
  std::span<const ExportEntry> GetExports() const override;
};

}  // namespace orb::xam
