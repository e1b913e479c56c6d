/*
 * Collects export nodes into one slot per name of kExportTable and copies the filled slots into
 * the table that XAMExports hands out. Registration has to finish before the first
 * BuildExportTable call, because the copy is made once and later nodes do not reach it.
 */
#include "module/export_registry.h"

#include <vector>

namespace orb::xam {
namespace {

constexpr bool NamesAreUnique() {
  for (size_t i = 0; i < kExportTable.size(); ++i) {
    for (size_t j = i + 1; j < kExportTable.size(); ++j) {
      if (kExportTable[i].name == kExportTable[j].name) return false;
    }
  }
  return true;
}
static_assert(NamesAreUnique(), "a name appears twice in the export table");

// Constant-initialised: usable by static initialisers of any translation unit, in any order.
constinit ExportRegistration* g_slots[kExportTable.size()] = {};
constinit ExportRegistration* g_refused = nullptr;

}  // namespace

ExportRegistration* AddExportRegistration(ExportRegistration* node, std::string_view name, GuestThunk thunk) {
  node->name = name.data();
  node->name_length = name.size();
  node->thunk = thunk;
  node->next = nullptr;
  const size_t index = ExportIndex(name);
  // For a duplicate name the first node keeps the slot. Refused nodes are pushed at the head, so
  // the newest refusal comes first.
  if (index == kNoExportIndex || g_slots[index] != nullptr) {
    node->next = g_refused;
    g_refused = node;
    return nullptr;
  }
  g_slots[index] = node;
  return node;
}

const ExportRegistration* RefusedExportRegistrations() { return g_refused; }

std::span<const ExportEntry> BuildExportTable() {
  // Built under the one-time initialisation of a function-local static; lives until unload.
  static const std::vector<ExportEntry> table = [] {
    std::vector<ExportEntry> entries;
    for (const ExportRegistration* node : g_slots) {
      // An empty slot is skipped and later entries move up, so a position in the result can be
      // lower than the name's ExportIndex.
      if (node != nullptr) entries.push_back({node->name, node->name_length, node->thunk});
    }
    return entries;
  }();
  return {table.data(), table.size()};
}

std::span<const ExportEntry> XAMExports::GetExports() const { return BuildExportTable(); }

}  // namespace orb::xam
