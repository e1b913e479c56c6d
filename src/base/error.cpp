#include "base/error.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace orb::kernel {

namespace {

// NTSTATUS values from here up are errors (severity 0b11).
constexpr uint32_t kFirstErrorStatus = 0xC0000000u;
// Severity 0b10: warnings. Anything below is success or informational.
constexpr uint32_t kFirstWarningStatus = 0x80000000u;

constexpr bool IsErrorStatus(uint32_t value) { return value >= kFirstErrorStatus; }

}  // namespace

Error XResultError(uint32_t code) {
  return Error(ErrorCode::kConsoleCode, fmt::format("console code 0x{:08X}", code), code);
}

uint32_t ToXResult(const Error& error, uint32_t fallback) {
  if (error.kind() != ErrorCode::kConsoleCode) {
    return fallback;
  }
  if (IsErrorStatus(error.value)) {
    return xboxkrnl::RtlNtStatusToDosError(error.value);
  }
  // A Win32 code or an HRESULT: the caller wants it as it is.
  return error.value;
}

uint32_t ToXStatus(const Error& error, uint32_t fallback) {
  if (error.kind() != ErrorCode::kConsoleCode) {
    return fallback;
  }
  if (error.value == 0 || IsErrorStatus(error.value)) {
    return error.value;
  }
  return fallback;
}

namespace xboxkrnl {

namespace {

struct StatusMapping {
  uint32_t status;
  uint32_t dos_error;
};

// Sorted by status; looked up by binary search.
constexpr StatusMapping kStatusTable[] = {
    {0x00000102u, 1460},  // STATUS_TIMEOUT -> ERROR_TIMEOUT
    {0x00000103u, 997},   // STATUS_PENDING -> ERROR_IO_PENDING
    {0x80000002u, 998},   // STATUS_DATATYPE_MISALIGNMENT -> ERROR_NOACCESS
    {0x80000005u, 234},   // STATUS_BUFFER_OVERFLOW -> ERROR_MORE_DATA
    {0x80000006u, 18},    // STATUS_NO_MORE_FILES -> ERROR_NO_MORE_FILES
    {0x8000001Au, 259},   // STATUS_NO_MORE_ENTRIES -> ERROR_NO_MORE_ITEMS
    {0xC0000001u, 31},    // STATUS_UNSUCCESSFUL -> ERROR_GEN_FAILURE
    {0xC0000002u, 1},     // STATUS_NOT_IMPLEMENTED -> ERROR_INVALID_FUNCTION
    {0xC0000003u, 87},    // STATUS_INVALID_INFO_CLASS -> ERROR_INVALID_PARAMETER
    {0xC0000004u, 24},    // STATUS_INFO_LENGTH_MISMATCH -> ERROR_BAD_LENGTH
    {0xC0000005u, 998},   // STATUS_ACCESS_VIOLATION -> ERROR_NOACCESS
    {0xC0000008u, 6},     // STATUS_INVALID_HANDLE -> ERROR_INVALID_HANDLE
    {0xC000000Du, 87},    // STATUS_INVALID_PARAMETER -> ERROR_INVALID_PARAMETER
    {0xC000000Eu, 2},     // STATUS_NO_SUCH_DEVICE -> ERROR_FILE_NOT_FOUND
    {0xC000000Fu, 2},     // STATUS_NO_SUCH_FILE -> ERROR_FILE_NOT_FOUND
    {0xC0000010u, 1},     // STATUS_INVALID_DEVICE_REQUEST -> ERROR_INVALID_FUNCTION
    {0xC0000011u, 38},    // STATUS_END_OF_FILE -> ERROR_HANDLE_EOF
    {0xC0000013u, 21},    // STATUS_NO_MEDIA_IN_DEVICE -> ERROR_NOT_READY
    {0xC0000015u, 27},    // STATUS_NONEXISTENT_SECTOR -> ERROR_SECTOR_NOT_FOUND
    {0xC0000017u, 8},     // STATUS_NO_MEMORY -> ERROR_NOT_ENOUGH_MEMORY
    {0xC0000018u, 487},   // STATUS_CONFLICTING_ADDRESSES -> ERROR_INVALID_ADDRESS
    {0xC0000019u, 487},   // STATUS_NOT_MAPPED_VIEW -> ERROR_INVALID_ADDRESS
    {0xC0000022u, 5},     // STATUS_ACCESS_DENIED -> ERROR_ACCESS_DENIED
    {0xC0000023u, 122},   // STATUS_BUFFER_TOO_SMALL -> ERROR_INSUFFICIENT_BUFFER
    {0xC0000024u, 6},     // STATUS_OBJECT_TYPE_MISMATCH -> ERROR_INVALID_HANDLE
    {0xC0000030u, 87},    // STATUS_INVALID_PARAMETER_MIX -> ERROR_INVALID_PARAMETER
    {0xC0000032u, 1393},  // STATUS_DISK_CORRUPT_ERROR -> ERROR_DISK_CORRUPT
    {0xC0000033u, 123},   // STATUS_OBJECT_NAME_INVALID -> ERROR_INVALID_NAME
    {0xC0000034u, 2},     // STATUS_OBJECT_NAME_NOT_FOUND -> ERROR_FILE_NOT_FOUND
    {0xC0000035u, 183},   // STATUS_OBJECT_NAME_COLLISION -> ERROR_ALREADY_EXISTS
    {0xC0000039u, 161},   // STATUS_OBJECT_PATH_INVALID -> ERROR_BAD_PATHNAME
    {0xC000003Au, 3},     // STATUS_OBJECT_PATH_NOT_FOUND -> ERROR_PATH_NOT_FOUND
    {0xC000003Bu, 161},   // STATUS_OBJECT_PATH_SYNTAX_BAD -> ERROR_BAD_PATHNAME
    {0xC0000043u, 32},    // STATUS_SHARING_VIOLATION -> ERROR_SHARING_VIOLATION
    {0xC0000044u, 1816},  // STATUS_QUOTA_EXCEEDED -> ERROR_NOT_ENOUGH_QUOTA
    {0xC0000045u, 87},    // STATUS_INVALID_PAGE_PROTECTION -> ERROR_INVALID_PARAMETER
    {0xC0000054u, 33},    // STATUS_FILE_LOCK_CONFLICT -> ERROR_LOCK_VIOLATION
    {0xC0000055u, 33},    // STATUS_LOCK_NOT_GRANTED -> ERROR_LOCK_VIOLATION
    {0xC0000056u, 5},     // STATUS_DELETE_PENDING -> ERROR_ACCESS_DENIED
    {0xC0000061u, 1314},  // STATUS_PRIVILEGE_NOT_HELD -> ERROR_PRIVILEGE_NOT_HELD
    {0xC000007Au, 127},   // STATUS_PROCEDURE_NOT_FOUND -> ERROR_PROC_NOT_FOUND
    {0xC000007Eu, 158},   // STATUS_RANGE_NOT_LOCKED -> ERROR_NOT_LOCKED
    {0xC000007Fu, 112},   // STATUS_DISK_FULL -> ERROR_DISK_FULL
    {0xC000009Au, 1450},  // STATUS_INSUFFICIENT_RESOURCES -> ERROR_NO_SYSTEM_RESOURCES
    {0xC000009Du, 1167},  // STATUS_DEVICE_NOT_CONNECTED -> ERROR_DEVICE_NOT_CONNECTED
    {0xC00000A0u, 487},   // STATUS_MEMORY_NOT_ALLOCATED -> ERROR_INVALID_ADDRESS
    {0xC00000A3u, 21},    // STATUS_DEVICE_NOT_READY -> ERROR_NOT_READY
    {0xC00000B0u, 233},   // STATUS_PIPE_DISCONNECTED -> ERROR_PIPE_NOT_CONNECTED
    {0xC00000B5u, 121},   // STATUS_IO_TIMEOUT -> ERROR_SEM_TIMEOUT
    {0xC00000BAu, 5},     // STATUS_FILE_IS_A_DIRECTORY -> ERROR_ACCESS_DENIED
    {0xC00000BBu, 50},    // STATUS_NOT_SUPPORTED -> ERROR_NOT_SUPPORTED
    {0xC00000D4u, 17},    // STATUS_NOT_SAME_DEVICE -> ERROR_NOT_SAME_DEVICE
    {0xC00000E5u, 1359},  // STATUS_INTERNAL_ERROR -> ERROR_INTERNAL_ERROR
    {0xC00000E8u, 1784},  // STATUS_INVALID_USER_BUFFER -> ERROR_INVALID_USER_BUFFER
    {0xC00000EFu, 87},    // STATUS_INVALID_PARAMETER_1 ...
    {0xC00000F0u, 87},
    {0xC00000F1u, 87},
    {0xC00000F2u, 87},
    {0xC00000F3u, 87},
    {0xC00000F4u, 87},
    {0xC00000F5u, 87},
    {0xC00000F6u, 87},
    {0xC00000F7u, 87},
    {0xC00000F8u, 87},
    {0xC00000F9u, 87},
    {0xC00000FAu, 87},    // ... STATUS_INVALID_PARAMETER_12 -> ERROR_INVALID_PARAMETER
    {0xC0000101u, 145},   // STATUS_DIRECTORY_NOT_EMPTY -> ERROR_DIR_NOT_EMPTY
    {0xC0000102u, 1392},  // STATUS_FILE_CORRUPT_ERROR -> ERROR_FILE_CORRUPT
    {0xC0000103u, 267},   // STATUS_NOT_A_DIRECTORY -> ERROR_DIRECTORY
    {0xC0000106u, 206},   // STATUS_NAME_TOO_LONG -> ERROR_FILENAME_EXCED_RANGE
    {0xC000010Au, 5},     // STATUS_PROCESS_IS_TERMINATING -> ERROR_ACCESS_DENIED
    {0xC0000120u, 995},   // STATUS_CANCELLED -> ERROR_OPERATION_ABORTED
    {0xC0000121u, 5},     // STATUS_CANNOT_DELETE -> ERROR_ACCESS_DENIED
    {0xC0000123u, 5},     // STATUS_FILE_DELETED -> ERROR_ACCESS_DENIED
    {0xC0000128u, 6},     // STATUS_FILE_CLOSED -> ERROR_INVALID_HANDLE
    {0xC000012Du, 1455},  // STATUS_COMMITMENT_LIMIT -> ERROR_COMMITMENT_LIMIT
    {0xC0000135u, 126},   // STATUS_DLL_NOT_FOUND -> ERROR_MOD_NOT_FOUND
    {0xC0000139u, 127},   // STATUS_ENTRYPOINT_NOT_FOUND -> ERROR_PROC_NOT_FOUND
    {0xC000014Bu, 109},   // STATUS_PIPE_BROKEN -> ERROR_BROKEN_PIPE
    {0xC0000184u, 22},    // STATUS_INVALID_DEVICE_STATE -> ERROR_BAD_COMMAND
    {0xC0000185u, 1117},  // STATUS_IO_DEVICE_ERROR -> ERROR_IO_DEVICE
    {0xC0000225u, 1168},  // STATUS_NOT_FOUND -> ERROR_NOT_FOUND
    {0xC0000240u, 1235},  // STATUS_REQUEST_ABORTED -> ERROR_REQUEST_ABORTED
    {0xC0000906u, 1282},  // STATUS_STACK_BUFFER_OVERRUN -> ERROR_STACK_BUFFER_OVERRUN
};

static_assert(std::is_sorted(std::begin(kStatusTable), std::end(kStatusTable),
                             [](const StatusMapping& a, const StatusMapping& b) {
                               return a.status < b.status;
                             }),
              "kStatusTable must be sorted by status");
static_assert(std::adjacent_find(std::begin(kStatusTable), std::end(kStatusTable),
                                 [](const StatusMapping& a, const StatusMapping& b) {
                                   return a.status == b.status;
                                 }) == std::end(kStatusTable),
              "kStatusTable must not repeat a status");

constexpr uint32_t kErrorMrMidNotFound = 317;

// Facility 7 (FACILITY_NTWIN32 / FACILITY_WIN32) wraps a Win32 code in the low word.
constexpr bool IsWrappedWin32(uint32_t status) {
  const uint32_t top = status & 0xFFFF0000u;
  return top == 0x80070000u || top == 0xC0070000u;
}

}  // namespace

uint32_t RtlNtStatusToDosError(uint32_t status) {
  const auto* end = std::end(kStatusTable);
  const auto* it = std::lower_bound(std::begin(kStatusTable), end, status,
                                    [](const StatusMapping& m, uint32_t s) { return m.status < s; });
  if (it != end && it->status == status) {
    return it->dos_error;
  }
  if (status < kFirstWarningStatus) {
    // Success and informational codes.
    return 0;
  }
  if (IsWrappedWin32(status)) {
    return status & 0xFFFFu;
  }
  return kErrorMrMidNotFound;
}

}  // namespace xboxkrnl

}  // namespace orb::kernel
