#pragma once
#include <cstddef>
#include <span>
#include <string_view>

#include "host/xam.h"
#include "module/export_table.h"

namespace orb::xam {

// One static node per export (32 bytes). A node sits at its name's position in the table;
// `next` links refused nodes.
struct ExportRegistration {
  const char* name;
  size_t name_length;
  GuestThunk thunk;
  ExportRegistration* next;
};
static_assert(sizeof(ExportRegistration) == 32);

// Places a node at its name's table position. A name that is not in the table, or one that is
// already registered, is refused: the node goes on the refused list (see
// RefusedExportRegistrations) and null comes back. Static initialisers only.
ExportRegistration* AddExportRegistration(ExportRegistration* node, std::string_view name, GuestThunk thunk);

// The refused nodes, linked through `next`; null when every registration found its place.
const ExportRegistration* RefusedExportRegistrations();

// The table: the registered entries in table order, built once.
std::span<const ExportEntry> BuildExportTable();

// Runs a family's registration function during static initialisation.
struct FamilyRegistrar {
  explicit FamilyRegistrar(void (*register_family)()) { register_family(); }
};

class XAMExports final : public IXAMExports {
 public:
  std::span<const ExportEntry> GetExports() const override;
};

}  // namespace orb::xam
