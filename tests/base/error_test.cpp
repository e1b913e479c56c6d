/*
 * Checks the translation between console status codes, Win32 codes and the Error type. The status
 * table is tested first for listed codes and then for the rules that cover unlisted ones.
 * XResultError wraps a console code in an Error, and ToXResult and ToXStatus take it out again,
 * using the status table for failures and a fallback where the error has no suitable code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using orb::Error;
using orb::ErrorCode;
using orb::kernel::ToXResult;
using orb::kernel::ToXStatus;
using orb::kernel::XResultError;
using orb::kernel::xboxkrnl::RtlNtStatusToDosError;

struct StatusCase {
  uint32_t status;
  uint32_t dos_error;
};

TEST(RtlNtStatusToDosError, MapsKnownStatuses) {
  const StatusCase cases[] = {
      {0x00000000, 0},    {0x00000102, 1460}, {0x00000103, 997},  {0x80000005, 234},
      {0x80000006, 18},   {0x8000001A, 259},  {0xC0000001, 31},   {0xC0000002, 1},
      {0xC0000003, 87},   {0xC0000004, 24},   {0xC0000005, 998},  {0xC0000008, 6},
      {0xC000000D, 87},   {0xC000000E, 2},    {0xC000000F, 2},    {0xC0000010, 1},
      {0xC0000011, 38},   {0xC0000017, 8},    {0xC0000022, 5},    {0xC0000023, 122},
      {0xC0000024, 6},    {0xC0000032, 1393}, {0xC0000033, 123},  {0xC0000034, 2},
      {0xC0000035, 183},  {0xC0000039, 161},  {0xC000003A, 3},    {0xC0000043, 32},
      {0xC000007F, 112},  {0xC000009A, 1450}, {0xC00000B5, 121}, {0xC00000BA, 5},
      {0xC00000BB, 50},   {0xC00000E8, 1784}, {0xC0000101, 145},  {0xC0000102, 1392},
      {0xC0000103, 267},  {0xC0000120, 995},  {0xC0000128, 6},    {0xC0000184, 22},
      {0xC0000225, 1168}, {0xC0000906, 1282},
  };
  for (const auto& c : cases) {
    // std::hex affects just the failure message, which then shows the status in the form used in
    // the table.
    EXPECT_EQ(RtlNtStatusToDosError(c.status), c.dos_error) << std::hex << "status 0x" << c.status;
  }
}

TEST(RtlNtStatusToDosError, UnlistedCodesFollowTheirSeverity) {
  // The top two bits decide when there is no entry: 0 and 1 give 0, 2 and 3 give 317. Facility 7
  // goes before that rule, so 0xC0070057 gives its low word, 0x57, and 0xC0070000 gives 0.
  const StatusCase cases[] = {
      // Success and informational codes without an entry give 0.
      {0x00000001, 0},
      {0x00000101, 0},  // STATUS_ALERTED
      {0x000000C0, 0},  // STATUS_USER_APC
      {0x00000104, 0},
      {0x3FFFFFFF, 0},
      {0x7FFFFFFF, 0},
      // Warnings and errors without an entry.
      {0x80000000, 317},
      {0x80000007, 317},
      {0xC0000000, 317},
      {0xC0000006, 317},
      {0xC0001234, 317},
      {0xFFFFFFFF, 317},
      // Facility 7 carries a Win32 code in the low word.
      {0xC0070057, 0x57},
      {0x80070005, 5},
      {0xC0070000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtlNtStatusToDosError(c.status), c.dos_error) << std::hex << "status 0x" << c.status;
  }
}

TEST(XResultError, CarriesTheCodeAndNamesItInHex) {
  const Error e = XResultError(0x8007000E);
  EXPECT_EQ(e.kind(), ErrorCode::kConsoleCode);
  EXPECT_EQ(e.value, 0x8007000Eu);
  EXPECT_EQ(e.message, "console code 0x8007000E");
  // Small codes are padded to eight digits.
  EXPECT_EQ(XResultError(0x12).message, "console code 0x00000012");
}

TEST(ToXResultAndToXStatus, ConvertConsoleCodesByKind) {
  // A value that none of the cases uses, so a returned fallback cannot be mistaken for a converted
  // code.
  constexpr uint32_t kFallback = 0xDEADBEEF;
  struct Case {
    Error error;
    uint32_t x_result;
    uint32_t x_status;
  };
  // 0xC0000034 becomes 2 as a result but stays whole as a status, while 0x80000005 passes through
  // as a result unmapped. In the kIo case the value looks like a status, but the kind decides, so
  // both calls give the fallback.
  const Case cases[] = {
      // Win32 codes and HRESULTs are results, not statuses.
      {XResultError(0), 0, 0},
      {XResultError(2), 2, kFallback},
      {XResultError(0x8007000E), 0x8007000E, kFallback},
      {XResultError(0x80000005), 0x80000005, kFallback},
      {XResultError(0x00000103), 0x00000103, kFallback},
      // NTSTATUS failures become their Win32 code as results and stay as they are as statuses.
      {XResultError(0xC0000034), 2, 0xC0000034},
      {XResultError(0xC0000017), 8, 0xC0000017},
      {XResultError(0xC0001234), 317, 0xC0001234},
      // Host errors carry no console code.
      {Error(ErrorCode::kNotFound, "missing"), kFallback, kFallback},
      {Error(ErrorCode::kIo, "io", 0xC0000034), kFallback, kFallback},
      {Error(), kFallback, kFallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(ToXResult(c.error, kFallback), c.x_result);
    EXPECT_EQ(ToXStatus(c.error, kFallback), c.x_status);
  }
}

}  // namespace
