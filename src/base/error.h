#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/api.h"

namespace orb {

// Kinds of host errors. The numbers are part of the contract with hosts: keep them.
enum class ErrorCode : uint8_t {
  kNone = 0,
  kUnknown = 1,
  kNotFound = 2,
  kAlreadyExists = 3,
  kInvalidArgument = 4,
  kAccessDenied = 5,
  kIo = 6,
  kOutOfMemory = 7,
  kNotSupported = 8,
  kBusy = 9,
  kNotConnected = 10,
  kTimeout = 11,
  kInvalidConfiguration = 12,
  kCorrupt = 13,
  kConsoleCode = 14,  // value carries a console result code (Win32, HRESULT or NTSTATUS)
};

struct Error {
  uint8_t code = 0;
  std::string message;
  uint32_t value = 0;

  Error() = default;
  Error(ErrorCode c, std::string text, uint32_t v = 0)
      : code(static_cast<uint8_t>(c)), message(std::move(text)), value(v) {}
  Error(uint8_t c, std::string text, uint32_t v = 0) : code(c), message(std::move(text)), value(v) {}

  ErrorCode kind() const { return static_cast<ErrorCode>(code); }
};

template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> MakeError(ErrorCode code, std::string message, uint32_t value = 0) {
  return std::unexpected<Error>(Error(code, std::move(message), value));
}

}  // namespace orb

namespace orb::kernel {

// An error that carries a console result code.
ORBBASE_API Error XResultError(uint32_t code);
// The Win32 or HRESULT code an error carries (an NTSTATUS is turned into its Win32 code),
// else `fallback`. A console code from 0xC0000000 up is taken as an NTSTATUS; errors of any
// other kind give `fallback`.
ORBBASE_API uint32_t ToXResult(const Error& error, uint32_t fallback);
// The NTSTATUS an error carries (a console code that is 0 or from 0xC0000000 up), else
// `fallback`.
ORBBASE_API uint32_t ToXStatus(const Error& error, uint32_t fallback);

namespace xboxkrnl {
// NTSTATUS to Win32 error code; success codes give 0, unknown failures 317 (ERROR_MR_MID_NOT_FOUND).
// A few success codes have their own Win32 code (STATUS_PENDING -> ERROR_IO_PENDING,
// STATUS_TIMEOUT -> ERROR_TIMEOUT). Codes of facility 7 (0x8007xxxx, 0xC007xxxx) carry a Win32
// code in their low word and give that.
ORBBASE_API uint32_t RtlNtStatusToDosError(uint32_t status);
}  // namespace xboxkrnl

}  // namespace orb::kernel
