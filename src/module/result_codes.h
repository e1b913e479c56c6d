/*
 * Defines result codes of three families, Win32, HRESULT and NTSTATUS, and one conversion from the
 * first to the second. All are plain uint32_t, so the compiler does not notice a code of one
 * family returned where another is expected. Success is 0 in each family, while failures differ in
 * form: small positive numbers for Win32, values with the top bit set for the other two.
 */
#pragma once
// Console result codes, after their platform names.
#include <cstdint>

namespace orb::xam {

// Win32 codes.
inline constexpr uint32_t X_ERROR_SUCCESS = 0;
inline constexpr uint32_t X_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t X_ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t X_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t X_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t X_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t X_ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t X_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t X_ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t X_ERROR_BAD_ARGUMENTS = 160;
inline constexpr uint32_t X_ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t X_ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t X_ERROR_IO_PENDING = 997;
inline constexpr uint32_t X_ERROR_CANCELLED = 1223;
inline constexpr uint32_t X_ERROR_NOT_LOGGED_ON = 1245;
inline constexpr uint32_t X_ERROR_NO_SUCH_USER = 1317;
inline constexpr uint32_t X_ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr uint32_t X_ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t X_ERROR_FUNCTION_FAILED = 1627;
inline constexpr uint32_t X_ERROR_EMPTY = 0x10D2;

// HRESULTs.
inline constexpr uint32_t X_E_FAIL = 0x80004005;
inline constexpr uint32_t X_E_UNEXPECTED = 0x8000FFFF;
// This wraps Win32 code 14, not 8, so converting X_ERROR_NOT_ENOUGH_MEMORY gives 0x80070008 and
// does not compare equal to it.
inline constexpr uint32_t X_E_OUTOFMEMORY = 0x8007000E;
inline constexpr uint32_t X_E_INVALID_HANDLE = 0x80070006;
inline constexpr uint32_t X_E_NO_MORE_FILES = 0x80070012;
inline constexpr uint32_t X_E_INVALIDARG = 0x80070057;
inline constexpr uint32_t X_E_INSUFFICIENT_BUFFER = 0x8007007A;
inline constexpr uint32_t X_E_DEVICE_NOT_CONNECTED = 0x8007048F;
inline constexpr uint32_t X_E_NOTFOUND = 0x80070490;
inline constexpr uint32_t X_E_NO_SUCH_USER = 0x80070525;
inline constexpr uint32_t X_ONLINE_E_PARTY_NOT_IN_PARTY = 0x807D0003;

// NTSTATUS.
inline constexpr uint32_t X_STATUS_SUCCESS = 0;
inline constexpr uint32_t X_STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr uint32_t X_STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr uint32_t X_STATUS_INVALID_PARAMETER = 0xC000000D;
// CreateListEnumerator turns this one status into X_ERROR_NOT_ENOUGH_MEMORY and returns other
// negative statuses unchanged.
inline constexpr uint32_t X_STATUS_NO_MEMORY = 0xC0000017;
inline constexpr uint32_t X_STATUS_INVALID_PARAMETER_1 = 0xC00000EF;
inline constexpr uint32_t X_STATUS_NOT_FOUND = 0xC0000225;

// A Win32 code in HRESULT form; 0 and negative values stay as they are.
constexpr uint32_t HResultFromWin32(uint32_t code) {
  // The signed test lets a value that is already an HRESULT through, so converting twice is
  // harmless. 1168 is 0x490 and becomes 0x80070490, which is X_E_NOTFOUND; bits above the low 16
  // of a positive code are dropped.
  return static_cast<int32_t>(code) <= 0 ? code : 0x80070000u | (code & 0xFFFFu);
}
static_assert(HResultFromWin32(87) == X_E_INVALIDARG);
static_assert(HResultFromWin32(0) == 0);

}  // namespace orb::xam
