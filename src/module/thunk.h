#pragma once
// Guest call thunks, generated from the signature of each export's entry function.
//
// Parameter k of an entry (k = 0..7) comes from r3..r10; k = 8 and 9 from the big-endian words
// at r1 + 0x54 and r1 + 0x5C. The parameter type decides the conversion, the result type how
// r3 is written. Entries declare every register up to the last one they read.
//
// No exception but orb::ThreadStop leaves a thunk: anything else an entry throws (first of all
// std::bad_alloc) is logged and answered with the export's no-memory result, chosen by the
// result style it registers with (ResultStyle below). The handler lives in the unwinding
// tables: the normal path pays nothing for it.
#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "base/thread_stop.h"
#include "host/xam.h"
#include "module/export_registry.h"
#include "module/guest.h"
#include "module/log_categories.h"

namespace orb::xam {

// The export's name as a template argument.
template <size_t N>
struct ExportName {
  char chars[N];
  constexpr ExportName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

inline constexpr uint32_t kStackArgument9Offset = 0x54;
inline constexpr uint32_t kStackArgument10Offset = 0x5C;
inline constexpr size_t kMaxExportArguments = 10;

// How an export reports failure, which decides its answer when an entry throws:
//   kWin32    a Win32 code (the default): 14, ERROR_OUTOFMEMORY
//   kHResult  an HRESULT: 0x8007000E, E_OUTOFMEMORY
//   kNtStatus an NTSTATUS: 0xC0000017, STATUS_NO_MEMORY
//   kZero     a handle, count or flag where 0 means nothing was done: 0
// Exports without a result leave r3 as it is whatever their style.
enum class ResultStyle : uint8_t { kWin32, kHResult, kNtStatus, kZero };

inline constexpr uint32_t NoMemoryResult(ResultStyle style) {
  switch (style) {
    case ResultStyle::kWin32: return 14;
    case ResultStyle::kHResult: return 0x8007000E;
    case ResultStyle::kNtStatus: return 0xC0000017;
    case ResultStyle::kZero: return 0;
  }
  return 14;
}

namespace thunk_detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsMappedPtr : std::false_type {};
template <class T>
struct IsMappedPtr<memory::MappedPtr<T>> : std::true_type {};

// The raw 64-bit value of argument `index`: a register, or a stack word.
inline uint64_t RawArgument(const GuestContext* context, const uint8_t* membase, size_t index) {
  switch (index) {
    case 0: return context->r3;
    case 1: return context->r4;
    case 2: return context->r5;
    case 3: return context->r6;
    case 4: return context->r7;
    case 5: return context->r8;
    case 6: return context->r9;
    case 7: return context->r10;
    default: {
      const uint32_t offset = index == 8 ? kStackArgument9Offset : kStackArgument10Offset;
      return memory::LoadGuest32(membase, static_cast<uint32_t>(context->r1) + offset);
    }
  }
}

// One trait per parameter type.
template <class T>
struct ArgTrait {
  static_assert(!std::is_pointer_v<T>, "guest pointers are MappedPtr<T>, never raw pointers");
  static_assert(!std::is_reference_v<T>, "entries take guest arguments by value");
  static_assert(kAlwaysFalse<T>, "unsupported export parameter type");
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct ArgTrait<T> {
  static T Read(uint64_t raw, uint8_t*, bool) {
    if constexpr (sizeof(T) == 8) {
      return static_cast<T>(raw);
    } else {
      return static_cast<T>(static_cast<uint32_t>(raw));  // the low bits of the register
    }
  }
  static uint64_t Trace(T value) { return static_cast<uint64_t>(value); }
};

template <>
struct ArgTrait<bool> {
  static bool Read(uint64_t raw, uint8_t*, bool) { return static_cast<uint32_t>(raw) != 0; }
  static uint64_t Trace(bool value) { return value ? 1 : 0; }
};

template <class T>
struct ArgTrait<memory::MappedPtr<T>> {
  static memory::MappedPtr<T> Read(uint64_t raw, uint8_t* membase, bool) {
    return memory::MappedPtr<T>::FromGuest(membase, static_cast<uint32_t>(raw));
  }
  static uint64_t Trace(const memory::MappedPtr<T>& value) { return value.guest_address(); }
};

template <class R>
inline void StoreResult(GuestContext* context, R result) {
  if constexpr (std::same_as<R, bool>) {
    context->r3 = result ? 1 : 0;
  } else if constexpr (std::integral<R> && sizeof(R) == 8) {
    context->r3 = static_cast<uint64_t>(result);
  } else if constexpr (std::signed_integral<R>) {
    context->r3 = static_cast<uint64_t>(static_cast<int64_t>(result));  // sign-extended
  } else if constexpr (std::unsigned_integral<R>) {
    context->r3 = static_cast<uint64_t>(result);  // zero-extended
  } else {
    static_assert(kAlwaysFalse<R>, "unsupported export result type");
  }
}

[[noreturn]] void ThrowThreadStop();

// The watchdog sets the flag from another thread with an atomic read-modify-write; the read
// here is atomic too (a plain byte load on x86-64 and most hosts).
inline bool StopRequested(uint8_t* stop_flag) {
  return (std::atomic_ref<uint8_t>(*stop_flag).load(std::memory_order_acquire) & 1) != 0;
}

inline void CheckStop(const GuestContext* context) {
  if (context->stop_flag != nullptr && StopRequested(context->stop_flag)) ThrowThreadStop();
}

// Called from the thunk's handler for an exception that is not orb::ThreadStop: rethrows the
// thread-stop and forced-unwind signals, logs anything else with the export's name and the
// answer. Never throws anything else.
void ReportEscapedException(std::string_view name, uint32_t answer, bool has_result);

// Writes "name(args) -> result" at trace level; called only when the level is enabled.
void TraceCall(std::string_view name, const uint64_t* args, size_t count, const uint64_t* result);

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr size_t kCount = sizeof...(A);
};

}  // namespace thunk_detail

namespace thunk_detail {

// Reads the arguments, calls the entry and writes r3; with kTrace, also writes the call's trace
// line. Exceptions end here (see the top of this file).
template <ExportName Name, auto Entry, ResultStyle Style, bool kTrace>
inline void RunEntry(GuestContext* context, uint8_t* membase) {
  using Sig = Signature<decltype(Entry)>;
  using R = typename Sig::Result;
  try {
    [&]<size_t... I>(std::index_sequence<I...>) {
      // Braced initialisation reads the arguments left to right.
      std::tuple<std::tuple_element_t<I, typename Sig::Args>...> args{
          ArgTrait<std::tuple_element_t<I, typename Sig::Args>>::Read(RawArgument(context, membase, I), membase,
                                                                     I >= 8)...};
      if constexpr (std::is_void_v<R>) {
        Entry(std::get<I>(args)...);
      } else {
        R result = Entry(std::get<I>(args)...);
        StoreResult(context, result);
      }
      if constexpr (kTrace) {
        const uint64_t traced[Sig::kCount + 1] = {
            ArgTrait<std::tuple_element_t<I, typename Sig::Args>>::Trace(std::get<I>(args))..., 0};
        TraceCall(Name.view(), traced, Sig::kCount, std::is_void_v<R> ? nullptr : &context->r3);
      }
    }(std::make_index_sequence<Sig::kCount>{});
  } catch (const ThreadStop&) {
    throw;
  } catch (...) {
    constexpr uint32_t kAnswer = NoMemoryResult(Style);
    ReportEscapedException(Name.view(), kAnswer, !std::is_void_v<R>);
    if constexpr (!std::is_void_v<R>) {
      if constexpr (std::same_as<R, bool>) {
        StoreResult(context, false);
      } else {
        StoreResult(context, static_cast<R>(kAnswer));
      }
    }
  }
}

// The thunk while trace lines are on: out of the way of the normal path, which then needs no
// stack frame of its own when its entry is small.
template <ExportName Name, auto Entry, ResultStyle Style>
[[gnu::cold]] [[gnu::noinline]] void TracedThunk(GuestContext* context, uint8_t* membase) {
  RunEntry<Name, Entry, Style, true>(context, membase);
  CheckStop(context);
}

// The thunk of a thread without a stop flag, which nothing stops.
template <ExportName Name, auto Entry, ResultStyle Style>
[[gnu::noinline]] void UnstoppableThunk(GuestContext* context, uint8_t* membase) {
  if (XamLog().IsEnabled(log::Level::kTrace)) [[unlikely]] {
    TracedThunk<Name, Entry, Style>(context, membase);
    return;
  }
  RunEntry<Name, Entry, Style, false>(context, membase);
}

}  // namespace thunk_detail

// The flag's address is read once: a thread's context keeps the same flag for the thread's
// life, so the test after the call needs neither a second read nor a second null test.
template <ExportName Name, auto Entry, ResultStyle Style = ResultStyle::kWin32>
void Thunk(GuestContext* context, uint8_t* membase) {
  using Sig = thunk_detail::Signature<decltype(Entry)>;
  static_assert(Sig::kCount <= kMaxExportArguments, "an export takes at most ten arguments");

  uint8_t* const stop_flag = context->stop_flag;
  if (stop_flag == nullptr) [[unlikely]] {
    thunk_detail::UnstoppableThunk<Name, Entry, Style>(context, membase);
    return;
  }
  if (thunk_detail::StopRequested(stop_flag)) thunk_detail::ThrowThreadStop();
  if (XamLog().IsEnabled(log::Level::kTrace)) [[unlikely]] {
    thunk_detail::TracedThunk<Name, Entry, Style>(context, membase);
    return;
  }
  thunk_detail::RunEntry<Name, Entry, Style, false>(context, membase);
  if (thunk_detail::StopRequested(stop_flag)) thunk_detail::ThrowThreadStop();
}

template <ExportName Name, auto Entry, ResultStyle Style>
inline ExportRegistration kExportNode{};

// Adds one export to the table at its name's position; each (name, entry) pair gets its own
// thunk and node. A name that is not in the export table does not compile.
template <ExportName Name, auto Entry, ResultStyle Style = ResultStyle::kWin32>
void RegisterExport() {
  static_assert(ExportIndex(Name.view()) != kNoExportIndex, "not a name of the export table (module/export_table.h)");
  AddExportRegistration(&kExportNode<Name, Entry, Style>, Name.view(), &Thunk<Name, Entry, Style>);
}

// Fixed answers shared by exports that do no work.
inline uint32_t Answer0_entry() { return 0; }
inline uint32_t Answer1_entry() { return 1; }
inline uint32_t AnswerFunctionFailed_entry() { return 0x65B; }
inline uint32_t AnswerAllOnes_entry() { return 0xFFFFFFFF; }
inline uint32_t AnswerInvalidParameter_entry() { return 87; }
inline void AnswerUnchanged_entry() {}

}  // namespace orb::xam

// Registers "__imp__Name" with Name_entry (Win32 result style, or the style given).
#define ORB_XAM_EXPORT(name) ::orb::xam::RegisterExport<"__imp__" #name, &name##_entry>()
#define ORB_XAM_EXPORT_AS(name, style) \
  ::orb::xam::RegisterExport<"__imp__" #name, &name##_entry, ::orb::xam::ResultStyle::style>()
// Registers a shim under both its names, "orbshim_Name" and "__imp__Name", with Name_entry;
// each name still gets its own thunk.
#define ORB_XAM_SHIM_EXPORT(name)                                    \
  do {                                                               \
    ::orb::xam::RegisterExport<"orbshim_" #name, &name##_entry>();   \
    ::orb::xam::RegisterExport<"__imp__" #name, &name##_entry>();    \
  } while (false)

// Defines the registration function of an export family and runs it during static
// initialisation: a family file writes
//   ORB_XAM_EXPORT_FAMILY(Voice) { ORB_XAM_EXPORT(XamVoiceCreate); ... }
// and nothing outside the file lists it. Order does not matter: entries land at their names.
#define ORB_XAM_EXPORT_FAMILY(family)                                                         \
  static void Register##family##Exports();                                                    \
  [[maybe_unused]] static const ::orb::xam::FamilyRegistrar k##family##ExportsRegistrar{      \
      &Register##family##Exports};                                                            \
  static void Register##family##Exports()
