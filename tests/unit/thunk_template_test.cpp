// The thunk template on entries of our own: widening, stack arguments, pointers, trace lines.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "module/thunk.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Runs host functions of many signatures through xam::Thunk and checks what ends up in the guest
// registers. The thunk takes arguments from a GuestContext according to the entry's parameter
// types, calls the entry and puts its result in r3. Entries whose arguments cannot be judged from
// the result record them in g_seen, which the test reads after the call. The throwing entries
// serve the last test: an exception becomes a result code and a log line, except ThreadStop, which
// passes through.
struct Seen {
  uint64_t values[10];
  uint32_t addresses[2];
  bool null_pointer;
} g_seen;

int32_t SignedEntry(int32_t value) { return value; }
uint32_t UnsignedEntry(uint32_t value) { return value; }
bool BoolEntry(uint32_t value) { return value == 3; }
uint64_t WideEntry(uint64_t value) { return value + 1; }
uint32_t TenEntry(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g, uint32_t h,
                  uint32_t i, memory::MappedPtr<be<uint32_t>> j) {
  const uint32_t in[] = {a, b, c, d, e, f, g, h, i};
  for (int k = 0; k < 9; ++k) g_seen.values[k] = in[k];
  g_seen.addresses[0] = j.guest_address();
  g_seen.null_pointer = !j;
  return j ? static_cast<uint32_t>(*j) : 0;
}
void PointerEntry(memory::MappedPtr<uint8_t> p) {
  g_seen.addresses[1] = p.guest_address();
  g_seen.null_pointer = !p;
}

uint32_t OutOfMemoryEntry(uint32_t) { throw std::bad_alloc(); }
// The signed return type matters: the same 32-bit code reaches r3 sign-extended, so C0000017
// becomes FFFFFFFFC0000017.
int32_t SignedOutOfMemoryEntry(uint32_t) { throw std::bad_alloc(); }
bool FailingBoolEntry() { throw std::runtime_error("no table"); }
void FailingVoidEntry() { throw std::runtime_error("lost"); }
uint32_t StoppingEntry() { throw ThreadStop{}; }
// An int has no what() text, so this can only be logged as an unknown exception.
uint32_t StrangeEntry() { throw 42; }

class ThunkTemplateTest : public TitleFixture {};

TEST_F(ThunkTemplateTest, ResultWidening) {
  xam::GuestContext context{};
  context.r3 = 0xFFFFFFFF;
  // Read as int32_t the argument is -1, and a signed result is sign-extended to all 64 bits.
  xam::Thunk<"signed", &SignedEntry>(&context, Host(0));
  EXPECT_EQ(context.r3, 0xFFFFFFFFFFFFFFFFull);
  context.r3 = 0x12345678FFFFFFFFull;  // high bits of a 32-bit argument are ignored
  xam::Thunk<"unsigned", &UnsignedEntry>(&context, Host(0));
  EXPECT_EQ(context.r3, 0x00000000FFFFFFFFull);
  context.r3 = 0xFFFFFFFF00000003ull;
  xam::Thunk<"bool", &BoolEntry>(&context, Host(0));
  EXPECT_EQ(context.r3, 1u);
  context.r3 = 0xFFFFFFFF00000000ull;  // a 64-bit argument is the whole register
  // Adding 1 keeps the high word only if the argument was not cut to 32 bits; a cut one would give
  // 1.
  xam::Thunk<"wide", &WideEntry>(&context, Host(0));
  EXPECT_EQ(context.r3, 0xFFFFFFFF00000001ull);
}

TEST_F(ThunkTemplateTest, NinthAndTenthArgumentsComeFromTheGuestStack) {
  // Arguments nine and ten are found through r1, so this needs the fixture's thread with a real
  // guest stack, not a zeroed context.
  xam::GuestContext& context = thread().context();
  const uint32_t target = Alloc(4);
  Write32(target, 0xA1B2C3D4);
  uint64_t* registers[] = {&context.r3, &context.r4, &context.r5, &context.r6,
                           &context.r7, &context.r8, &context.r9, &context.r10};
  for (int k = 0; k < 8; ++k) *registers[k] = 0x1000 + k;
  const uint32_t sp = static_cast<uint32_t>(context.r1);
  Write32(sp + 0x50, 0xBAD0BAD0);  // high words of the caller's slots are not read
  Write32(sp + 0x54, 0x99);
  Write32(sp + 0x58, 0xBAD1BAD1);
  Write32(sp + 0x5C, target);
  // Each stack slot is 8 bytes and big-endian, so the low word lies 4 bytes in: 0x50 + 4 = 0x54
  // and 0x58 + 4 = 0x5C.
  EXPECT_EQ(xam::kStackArgument9Offset, 0x54u);
  EXPECT_EQ(xam::kStackArgument10Offset, 0x5Cu);
  xam::Thunk<"ten", &TenEntry>(&context, Host(0));
  for (int k = 0; k < 8; ++k) EXPECT_EQ(g_seen.values[k], 0x1000u + k);
  EXPECT_EQ(g_seen.values[8], 0x99u);
  EXPECT_EQ(g_seen.addresses[0], target);
  EXPECT_EQ(context.r3, 0xA1B2C3D4u);
}

TEST_F(ThunkTemplateTest, GuestAddressZeroIsANullHostPointer) {
  xam::GuestContext context{};
  context.r3 = 0xFFFFFFFF00000000ull;  // only the low 32 bits are the address
  xam::Thunk<"pointer", &PointerEntry>(&context, Host(0));
  EXPECT_TRUE(g_seen.null_pointer);
  EXPECT_EQ(g_seen.addresses[1], 0u);
}

TEST_F(ThunkTemplateTest, TraceLineComesFromTheSignatureOnlyWhenEnabled) {
  // A thread without a stop flag and one with its flag take different paths through the thunk.
  xam::GuestContext unstoppable{};
  for (xam::GuestContext* context : {&unstoppable, &thread().context()}) {
    SCOPED_TRACE(context->stop_flag == nullptr ? "no stop flag" : "stop flag");
    context->r3 = 5;
    xam::XamLog().set_state(static_cast<uint32_t>(log::Level::kInfo));
    // Without this the second pass would still find the trace line of the first and fail the check
    // for silence.
    host().logger.ClearCaptured();
    xam::Thunk<"traced", &UnsignedEntry>(context, Host(0));
    EXPECT_TRUE(LogLines("traced(").empty());
    EXPECT_EQ(context->r3, 5u);
    xam::XamLog().set_state(static_cast<uint32_t>(log::Level::kTrace));
    xam::Thunk<"traced", &UnsignedEntry>(context, Host(0));
    EXPECT_EQ(LogLines("traced("), std::vector<std::string>{"[xam] trace: traced(0x5) -> 0x5"});
    xam::XamLog().set_state(static_cast<uint32_t>(log::Level::kInfo));
  }
}

TEST_F(ThunkTemplateTest, AnExceptionNeverLeavesAnExportButTheThreadStop) {
  // Each result style answers its no-memory code; the call is logged with the export's name.
  const struct {
    // Thunks share this one type whatever their entry's signature, which lets them sit in one
    // table.
    void (*thunk)(xam::GuestContext*, uint8_t*);
    // Expected r3 after a call that starts with 0x5555: the void row must leave that value alone,
    // the others must overwrite it.
    uint64_t r3;
    const char* line;
  } cases[] = {
      {&xam::Thunk<"win32", &OutOfMemoryEntry>, 14, "win32: failed, out of host memory; answered 0000000E"},
      {&xam::Thunk<"hresult", &OutOfMemoryEntry, xam::ResultStyle::kHResult>, 0x8007000E, "hresult: failed, out of"},
      {&xam::Thunk<"ntstatus", &SignedOutOfMemoryEntry, xam::ResultStyle::kNtStatus>, 0xFFFFFFFFC0000017ull,
       "ntstatus: failed, out of host memory; answered C0000017"},
      {&xam::Thunk<"zero", &OutOfMemoryEntry, xam::ResultStyle::kZero>, 0, "zero: failed"},
      {&xam::Thunk<"bool", &FailingBoolEntry>, 0, "bool: failed, no table"},
      {&xam::Thunk<"void", &FailingVoidEntry>, 0x5555, "void: failed, lost"},
      {&xam::Thunk<"strange", &StrangeEntry>, 14, "strange: failed, unknown exception"},
  };
  for (const auto& c : cases) {
    xam::GuestContext context{};
    context.r3 = 0x5555;
    EXPECT_NO_THROW(c.thunk(&context, Host(0))) << c.line;
    EXPECT_EQ(context.r3, c.r3) << c.line;
    EXPECT_EQ(LogLines(c.line).size(), 1u) << c.line;
  }
  xam::GuestContext context{};
  context.r3 = 7;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_THROW((xam::Thunk<"stop", &StoppingEntry>(&context, Host(0))), ThreadStop);
  // A passing ThreadStop leaves no answer behind: r3 still holds the argument.
  EXPECT_EQ(context.r3, 7u);
}

}  // namespace
}  // namespace orb::testkit
