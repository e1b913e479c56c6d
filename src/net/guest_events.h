#pragma once
// Guest event handles that networking calls signal: a handle counts only when it names a
// kernel event of the object table.
#include <cstdint>

#include "host/kernel.h"

namespace orb::xam {

// The kernel event behind `handle`, kept alive by `ref`; null for 0, an unknown handle or an
// object of another type.
platform::Event* FindKernelEvent(kernel::IObjectTable& table, uint32_t handle, kernel::ObjectRef& ref);

// Sets (or resets) the kernel event behind `handle`; false, with nothing done, when the handle
// names none.
bool SetKernelEvent(kernel::IObjectTable& table, uint32_t handle);
bool ResetKernelEvent(kernel::IObjectTable& table, uint32_t handle);

}  // namespace orb::xam
