// mem, ov and event: guest memory, XOVERLAPPED blocks and kernel events.
//
// Every access is checked against the committed guest memory first: an address the title
// never got raises an error in the script instead of touching host memory.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "base/endian.h"
#include "base/string_util.h"
#include "host/kernel.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

using orb::refhost::GuestMemory;

constexpr uint32_t kResultPending = 997;      // ERROR_IO_PENDING
constexpr uint32_t kResultIncomplete = 996;   // ERROR_IO_INCOMPLETE
using orb::kernel::X_OVERLAPPED;
// The host struct's size is also the size of the guest block, and ov.wait finds its fields with
// offsetof, so X_OVERLAPPED must keep the guest layout exactly.
constexpr uint32_t kOverlappedSize = sizeof(X_OVERLAPPED);
constexpr int64_t kDefaultWaitMs = 5000;

// The host address of [address, address + size) after checking that it is committed.
uint8_t* Guest(ScriptSession& session, uint32_t address, uint64_t size, std::string_view what) {
  // Throws ScriptError when the range is refused, so callers use the result without a null check.
  // The pointer is good for `size` bytes only.
  GuestMemory& memory = session.host().memory;
  // An empty range is not checked at all: mem.bytes(a, 0) gives "" for any address in range. The
  // pointer returned here must not be read through.
  if (size == 0) return memory.membase() + address;
  // `size` is 64 bits wide, so the sum cannot wrap: 0xFFFFFFFF + 2 is 0x100000001 here, where
  // 32-bit arithmetic would give 1 and pass.
  if (address + size > GuestMemory::kGuestSpace) {
    Raise("{}: {:#010x} + {:#x} runs past the end of guest memory", what, address, size);
  }
  if (!memory.IsRangeCommitted(address, size)) {
    if (size == 1) Raise("{}: {:#010x} is not committed guest memory", what, address);
    // The end shown is inclusive: 4 bytes at 0x1000 are reported as 0x00001000..0x00001003.
    Raise("{}: {:#010x}..{:#010x} is not committed guest memory", what, address, address + size - 1);
  }
  return memory.membase() + address;
}

// Loads a big-endian T, so the guest bytes 12 34 read as u16 give 0x1234. The narrower types come
// out non-negative, but a u64 with its top bit set becomes a negative Lua integer: all ones reads
// as -1.
template <class T>
int Read(ScriptSession& session, lua_State* L, std::string_view what) {
  const uint32_t address = Address(L, 1, what);
  lua_pushinteger(L, static_cast<lua_Integer>(orb::LoadBe<T>(Guest(session, address, sizeof(T), what))));
  return 1;
}

// Both arguments are read and the range is checked before the store, so a call that raises leaves
// guest memory as it was.
template <class T>
int Write(ScriptSession& session, lua_State* L, std::string_view what) {
  const uint32_t address = Address(L, 1, what);
  // Out-of-range values are cut down, not refused: set_u8 with 0x1FF stores 0xFF, and -1 stores
  // all ones at every width.
  const auto value = static_cast<T>(Integer(L, 2, what));  // the value's low bits
  orb::StoreBe<T>(Guest(session, address, sizeof(T), what), value);
  return 0;
}

// The name passed along is only the prefix of error messages. It is written apart from the name in
// kMem, so renaming a binding means changing both.
int U8(ScriptSession& s, lua_State* L) { return Read<uint8_t>(s, L, "mem.u8"); }
int U16(ScriptSession& s, lua_State* L) { return Read<uint16_t>(s, L, "mem.u16"); }
int U32(ScriptSession& s, lua_State* L) { return Read<uint32_t>(s, L, "mem.u32"); }
int U64(ScriptSession& s, lua_State* L) { return Read<uint64_t>(s, L, "mem.u64"); }
int SetU8(ScriptSession& s, lua_State* L) { return Write<uint8_t>(s, L, "mem.set_u8"); }
int SetU16(ScriptSession& s, lua_State* L) { return Write<uint16_t>(s, L, "mem.set_u16"); }
int SetU32(ScriptSession& s, lua_State* L) { return Write<uint32_t>(s, L, "mem.set_u32"); }
int SetU64(ScriptSession& s, lua_State* L) { return Write<uint64_t>(s, L, "mem.set_u64"); }

int F32(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.f32");
  const float value = orb::LoadBe<float>(Guest(session, address, 4, "mem.f32"));
  lua_pushnumber(L, static_cast<lua_Number>(value));
  return 1;
}

int SetF32(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.set_f32");
  // Lua numbers are doubles, so precision is lost here: 0.1 written with set_f32 does not compare
  // equal to 0.1 when f32 reads it back.
  const auto value = static_cast<float>(Number(L, 2, "mem.set_f32"));
  orb::StoreBe<float>(Guest(session, address, 4, "mem.set_f32"), value);
  return 0;
}

int Alloc(ScriptSession& session, lua_State* L) {
  // The bounds of both arguments make the casts to 32 bits lossless. 0x80000000 is the largest
  // power of two that fits, and 32 is the alignment when none is given.
  const auto size = static_cast<uint32_t>(IntegerIn(L, 1, "mem.alloc: size", 1, 0xFFFFFFFFll));
  const auto alignment = static_cast<uint32_t>(
      IsNone(L, 2) ? 32 : IntegerIn(L, 2, "mem.alloc: alignment", 1, 0x8000'0000ll));
  // Exactly one bit may be set: 32 passes, 48 (32 + 16) is refused.
  if (!std::has_single_bit(alignment)) Raise("mem.alloc: alignment {} is not a power of two", alignment);
  const uint32_t address = session.host().memory.Allocate(size, alignment, 1);
  // Address 0 is the allocator's failure answer, so a script never receives it as a block.
  if (address == 0) Raise("mem.alloc: no room for {:#x} bytes of guest memory", size);
  lua_pushinteger(L, address);
  return 1;
}

int Free(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.free");
  GuestMemory& memory = session.host().memory;
  // Asked before Free so that an address that is no block, such as one inside a block, becomes a
  // script error.
  if (memory.QueryBlockSize(address) == 0) Raise("mem.free: {:#010x} is not an allocated block", address);
  memory.Free(address, 0);
  return 0;
}

int Bytes(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.bytes");
  const auto size = static_cast<uint64_t>(IntegerIn(L, 2, "mem.bytes: size", 0, 0xFFFFFFFFll));
  const uint8_t* host = Guest(session, address, size, "mem.bytes");
  // Lua copies the bytes, zeros included, so the string does not change when the guest memory is
  // written or freed later.
  lua_pushlstring(L, reinterpret_cast<const char*>(host), size);
  return 1;
}

int SetBytes(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.set_bytes");
  const std::string_view data = String(L, 2, "mem.set_bytes: data");
  // The whole target range is checked before the first byte is copied, so a string that runs into
  // uncommitted memory is not written in part.
  std::memcpy(Guest(session, address, data.size(), "mem.set_bytes"), data.data(), data.size());
  return 0;
}

int Fill(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.fill");
  const auto size = static_cast<uint64_t>(IntegerIn(L, 2, "mem.fill: size", 0, 0xFFFFFFFFll));
  // Only the low 8 bits count: 0x1FF and -1 both fill with 0xFF.
  const auto byte = static_cast<uint8_t>(Integer(L, 3, "mem.fill: byte"));
  std::memset(Guest(session, address, size, "mem.fill"), byte, size);
  return 0;
}

// Reads units of `Unit` bytes from `address` up to a zero unit or `max_units`, checking each
// page before it is read.
template <class Unit>
std::basic_string<Unit> ReadUnits(ScriptSession& session, uint32_t address, std::optional<int64_t> max_units,
                                  std::string_view what) {
  // The zero unit is not part of the result. With `max_units` the text may end without one, since
  // reaching the limit is a normal end.
  std::basic_string<Unit> out;
  uint64_t checked_end = address;  // [address, checked_end) is known to be committed
  // A 64-bit counter, so that stepping past 0xFFFFFFFF reaches the end-of-space check below
  // instead of wrapping to address 0.
  for (uint64_t a = address;; a += sizeof(Unit)) {
    // Tested before the page check: text of exactly `max_units` units may end right at the edge of
    // committed memory, and a limit of 0 touches no memory.
    if (max_units && out.size() >= static_cast<uint64_t>(*max_units)) break;
    // True for the first unit, as checked_end starts at `address`, and then once for each new
    // page. If pages were 0x1000 bytes, a 2-byte unit at 0x1FFF would have both its pages checked
    // and move checked_end to 0x3000. The rounding needs kPageSize to be a power of two.
    if (a + sizeof(Unit) > checked_end) {
      if (a + sizeof(Unit) > GuestMemory::kGuestSpace) Raise("{}: no terminator before the end of guest memory", what);
      if (!session.host().memory.IsRangeCommitted(static_cast<uint32_t>(a), sizeof(Unit))) {
        Raise("{}: no terminator before uncommitted guest memory at {:#010x}", what, a);
      }
      // Commitment goes by whole pages.
      checked_end = ((a + sizeof(Unit) - 1) | (GuestMemory::kPageSize - 1)) + 1;
    }
    const Unit unit = orb::LoadBe<Unit>(session.host().memory.membase() + a);
    if (unit == 0) break;
    out.push_back(unit);
  }
  return out;
}

// Absent means no limit, which differs from 0, a limit that yields empty text. Negative limits
// raise an error.
std::optional<int64_t> MaxUnits(lua_State* L, int index, std::string_view what) {
  if (IsNone(L, index)) return std::nullopt;
  return IntegerIn(L, index, what, 0, 0xFFFFFFFFll);
}

int Str(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.str");
  // The limit counts bytes, and the bytes reach Lua without any conversion of encoding.
  const auto text = ReadUnits<char>(session, address, MaxUnits(L, 2, "mem.str: max"), "mem.str");
  PushString(L, text);
  return 1;
}

int SetStr(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.set_str");
  const std::string_view text = String(L, 2, "mem.set_str: text");
  // One byte more than the text, for the terminator: "abc" needs 4 committed bytes. A zero inside
  // the text is copied too, but mem.str would stop there.
  uint8_t* host = Guest(session, address, text.size() + 1, "mem.set_str");
  std::memcpy(host, text.data(), text.size());
  host[text.size()] = 0;
  return 0;
}

int WStr(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.wstr");
  // The limit counts UTF-16 units, not characters: one stored as a surrogate pair uses two, and a
  // limit can cut between them.
  const auto units = ReadUnits<char16_t>(session, address, MaxUnits(L, 2, "mem.wstr: max_units"), "mem.wstr");
  PushString(L, orb::string::ToUTF8(units));
  return 1;
}

int SetWStr(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "mem.set_wstr");
  // Converted first because the space needed depends on units, not UTF-8 bytes: "é" is 2 bytes in
  // UTF-8 but one unit, so it takes 4 guest bytes with the terminator.
  const std::u16string units = orb::string::ToUTF16(String(L, 2, "mem.set_wstr: text"));
  uint8_t* host = Guest(session, address, (units.size() + 1) * 2, "mem.set_wstr");
  for (size_t i = 0; i < units.size(); ++i) orb::StoreBe<uint16_t>(host + i * 2, units[i]);
  orb::StoreBe<uint16_t>(host + units.size() * 2, 0);
  return 0;
}

int Committed(ScriptSession& session, lua_State* L) {
  // Uses the raw Lua call instead of Address because this binding answers false where the others
  // raise: nil, 1.5, -1 and 0x100000000 all give false. The range test comes before the cast,
  // which would otherwise cut the value to a different address.
  int is_integer = 0;
  const lua_Integer address = lua_tointegerx(L, 1, &is_integer);
  lua_pushboolean(L, is_integer && address >= 0 && address <= 0xFFFFFFFFll &&
                         session.host().memory.IsRangeCommitted(static_cast<uint32_t>(address), 1));
  return 1;
}

// --- ov ----------------------------------------------------------------------------------------

int OvNew(ScriptSession& session, lua_State* L) {
  const uint32_t event = IsNone(L, 1) ? 0 : Address(L, 1, "ov.new: event handle");
  const uint32_t address = session.host().memory.Allocate(kOverlappedSize, 32, 1);
  if (address == 0) Raise("ov.new: no room for an XOVERLAPPED in guest memory");
  uint8_t* host = Guest(session, address, kOverlappedSize, "ov.new");
  // A zero result is not a pending one, so ov.wait on a block that no call has used yet returns 0,
  // 0, 0 at once. The event is set after the clearing, which would wipe it.
  std::memset(host, 0, kOverlappedSize);
  reinterpret_cast<X_OVERLAPPED*>(host)->event = event;
  lua_pushinteger(L, address);
  return 1;
}

bool IsPending(uint32_t result) { return result == kResultPending || result == kResultIncomplete; }

// Polls the block until its result is no longer pending and returns result, length and extended
// error. A failed operation is returned like any other result; errors are raised for bad
// arguments, uncommitted memory, a stop request or the timeout.
int OvWait(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "ov.wait");
  const int64_t timeout_ms = TimeoutMs(L, 2, "ov.wait", kDefaultWaitMs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Doubles on each round up to a cap: 50, 100, 200, 400, 800, 1600, then 2000 microseconds. Short
  // operations are noticed quickly and long ones cost little processor time.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    // Checked on every round: a block freed while it is waited for must not be read.
    const uint8_t* host = Guest(session, address, kOverlappedSize, "ov.wait");
    // Read under the dispatcher's completion lock, which a completion holds from its first
    // word to the signal of its event: a completed block is then seen with its event already
    // signalled, never between the two.
    uint32_t result = 0, length = 0, extended_error = 0;
    // Only plain words are copied under the lock. Pushing results, raising and sleeping happen
    // after it is released, so a completion is not held up by this loop.
    session.host().overlapped.Query([&]() -> uint32_t {
      result = orb::LoadBe32Atomic(host + offsetof(X_OVERLAPPED, result));
      length = orb::LoadBe32Atomic(host + offsetof(X_OVERLAPPED, length));
      extended_error = orb::LoadBe32Atomic(host + offsetof(X_OVERLAPPED, extended_error));
      return 0;
    });
    // Looked at before the stop request and the deadline, so a completed block is returned even
    // when time has run out, and a timeout of 0 still gets one look.
    if (!IsPending(result)) {
      lua_pushinteger(L, result);
      lua_pushinteger(L, length);
      lua_pushinteger(L, extended_error);
      return 3;
    }
    // The stop hook runs only between Lua instructions, not inside this loop, so the wait has to
    // ask for itself.
    if (const char* reason = session.stop_reason()) Raise("ov.wait: {}", reason);
    if (std::chrono::steady_clock::now() >= deadline) {
      Raise("ov.wait: the XOVERLAPPED at {:#010x} is still pending (result {}) after {} ms", address, result,
            timeout_ms);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

int OvPending(ScriptSession& session, lua_State* L) {
  const uint32_t address = Address(L, 1, "ov.pending");
  // Reads just the first word, without the completion lock that ov.wait takes. False can therefore
  // be seen shortly before the block's event is signalled; a script that needs both should use
  // ov.wait.
  lua_pushboolean(L, IsPending(orb::LoadBe32Atomic(Guest(session, address, 4, "ov.pending"))));
  return 1;
}

// --- event -------------------------------------------------------------------------------------

int EventNew(ScriptSession& session, lua_State* L) {
  // Without arguments the event is manual-reset and not signalled. An explicit nil counts as
  // absent, so event.new(nil, true) keeps the first default. Lua truth applies: 0 is true.
  const bool manual = IsNone(L, 1) || lua_toboolean(L, 1);
  const bool initial = !IsNone(L, 2) && lua_toboolean(L, 2);
  auto handle = session.host().objects.CreateEvent(manual, initial);
  if (!handle) Raise("event.new: {}", handle.error().message);
  lua_pushinteger(L, *handle);
  return 1;
}

int EventSet(ScriptSession& session, lua_State* L) {
  const uint32_t handle = Address(L, 1, "event.set: handle");
  if (auto done = session.host().objects.SetEvent(handle); !done) Raise("event.set: {}", done.error().message);
  return 0;
}

int EventReset(ScriptSession& session, lua_State* L) {
  const uint32_t handle = Address(L, 1, "event.reset: handle");
  if (auto done = session.host().objects.ResetEvent(handle); !done) Raise("event.reset: {}", done.error().message);
  return 0;
}

int EventSignaled(ScriptSession& session, lua_State* L) {
  const uint32_t handle = Address(L, 1, "event.signaled: handle");
  auto set = session.host().objects.IsEventSet(handle);
  // This tests whether the query failed, not whether the event is set; the state itself is *set.
  if (!set) Raise("event.signaled: {}", set.error().message);
  lua_pushboolean(L, *set);
  return 1;
}

// Bind takes the body as a template argument, so each entry is a plain C function of its own that
// turns the body's exceptions into Lua errors.
constexpr Function kMem[] = {
    {"alloc", &Bind<Alloc>},       {"free", &Bind<Free>},         {"u8", &Bind<U8>},
    {"u16", &Bind<U16>},           {"u32", &Bind<U32>},           {"u64", &Bind<U64>},
    {"f32", &Bind<F32>},           {"set_u8", &Bind<SetU8>},      {"set_u16", &Bind<SetU16>},
    {"set_u32", &Bind<SetU32>},    {"set_u64", &Bind<SetU64>},    {"set_f32", &Bind<SetF32>},
    {"bytes", &Bind<Bytes>},       {"set_bytes", &Bind<SetBytes>}, {"fill", &Bind<Fill>},
    {"str", &Bind<Str>},           {"set_str", &Bind<SetStr>},    {"wstr", &Bind<WStr>},
    {"set_wstr", &Bind<SetWStr>},  {"committed", &Bind<Committed>},
};

constexpr Function kOv[] = {
    {"new", &Bind<OvNew>},
    {"wait", &Bind<OvWait>},
    {"pending", &Bind<OvPending>},
};

constexpr Function kEvent[] = {
    {"new", &Bind<EventNew>},
    {"set", &Bind<EventSet>},
    {"reset", &Bind<EventReset>},
    {"signaled", &Bind<EventSignaled>},
};

}  // namespace

// The functions stay bound to `session`, so it must outlive the Lua state. RunScript calls this
// before it loads the script, whose code then finds the three tables as globals.
void OpenMemoryBindings(lua_State* L, ScriptSession& session) {
  RegisterTable(L, session, "mem", kMem);
  RegisterTable(L, session, "ov", kOv);
  RegisterTable(L, session, "event", kEvent);
}

}  // namespace orbhost::script
