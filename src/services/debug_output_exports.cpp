// Guest debug text, handed to the host's debug output sink with the name of the function.
#include <fmt/format.h>

#include "host/services.h"
#include "module/family_toolkit.h"
#include "module/thunk.h"
#include "module/xam_state.h"

namespace orb::xam {
namespace {

// Text is dropped when there is no module state or no sink. The sink gets one string: "hi" from
// RtlDebugTrace arrives as "RtlDebugTrace: hi".
void SendDebugText(std::string_view prefix, std::string_view text) {
  XamState* state = CurrentState();
  if (state == nullptr || state->kernel.debug_output == nullptr) return;
  state->kernel.debug_output->Write(fmt::format("{}: {}", prefix, text));
}

// A null pointer sends nothing, not even the prefix. The state is checked here as well as in
// SendDebugText because the guest string is read through its membase first.
void SendNarrow(std::string_view prefix, memory::MappedPtr<char> text) {
  if (!text) return;
  XamState* state = CurrentState();
  if (state == nullptr) return;
  SendDebugText(prefix, memory::ReadGuestString(state->membase(), text.guest_address()));
}

}  // namespace

void OutputDebugStringA_entry(memory::MappedPtr<char> text) { SendNarrow("OutputDebugStringA", text); }

void OutputDebugStringW_entry(memory::MappedPtr<uint16_t> text) {
  if (!text) return;
  XamState* state = CurrentState();
  if (state == nullptr) return;
  const std::u16string wide = memory::ReadGuestWideString(state->membase(), text.guest_address());
  std::string narrow;
  narrow.reserve(wide.size());
  // Each UTF-16 unit gives exactly one char, so the reserve above suffices. Units above 0x7F
  // become '?': U+00E9 gives one, a surrogate pair gives two.
  for (char16_t unit : wide) narrow.push_back(unit <= 0x7F ? static_cast<char>(unit) : '?');
  SendDebugText("OutputDebugStringW", narrow);
}

void RtlOutputDebugString_entry(memory::MappedPtr<char> text) { SendNarrow("RtlOutputDebugString", text); }

void RtlDebugTrace_entry(memory::MappedPtr<char> text) { SendNarrow("RtlDebugTrace", text); }

ORB_XAM_EXPORT_FAMILY(DebugOutput) {
  ORB_XAM_EXPORT(OutputDebugStringA);
  ORB_XAM_EXPORT(OutputDebugStringW);
  ORB_XAM_EXPORT(RtlOutputDebugString);
  ORB_XAM_EXPORT(RtlDebugTrace);
}

}  // namespace orb::xam
