#include "module/export_registry.h"

#include <vector>

namespace orb::xam {
namespace {
ExportRegistration* g_head = nullptr;
ExportRegistration* g_tail = nullptr;
}  // namespace

ExportRegistration* AddExportRegistration(ExportRegistration* node, std::string_view name, GuestThunk thunk) {
  node->name = name.data();
  node->name_length = name.size();
  node->thunk = thunk;
  node->next = nullptr;
  if (g_head == nullptr) {
    g_head = node;
  } else {
    g_tail->next = node;
  }
  g_tail = node;
  return node;
}

std::span<const ExportEntry> BuildExportTable() {
  // Built under the one-time initialisation of a function-local static; lives until unload.
  static const std::vector<ExportEntry> table = [] {
    std::vector<ExportEntry> entries;
    for (ExportRegistration* node = g_head; node != nullptr; node = node->next) {
      entries.push_back({node->name, node->name_length, node->thunk});
    }
    return entries;
  }();
  return {table.data(), table.size()};
}

std::span<const ExportEntry> XAMExports::GetExports() const { return BuildExportTable(); }

}  // namespace orb::xam
