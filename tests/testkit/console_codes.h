#pragma once
// Values a title passes to exports and gets back from them, written out as the console has
// them, for the tests of several export families to share.
#include <cstdint>

namespace orb::testkit {

// Creation dispositions (CreateFile's, and the low bits of XamContentCreate's flags).
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;

// ERROR_INVALID_PARAMETER.
inline constexpr uint32_t kInvalidParameter = 87;
// ERROR_IO_PENDING: an asynchronous request was started.
inline constexpr uint32_t kPending = 997;

// HRESULTs: E_FAIL, E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
inline constexpr uint32_t kFail = 0x80004005;
inline constexpr uint32_t kInvalidArg = 0x80070057;
inline constexpr uint32_t kNotFound = 0x80070490;

// A title-specific profile setting of up to 1000 bytes.
inline constexpr uint32_t kTitleSpecific1 = 0x63E83FFF;

}  // namespace orb::testkit
