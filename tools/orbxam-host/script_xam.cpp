// xam, guest, title, setting, log and host: calling exports, guest code stand-ins, the title's
// life, runtime settings, captured log lines and what the host was asked to do.
#include <array>
#include <string>
#include <variant>
#include <vector>

#include "base/thread_stop.h"
#include "refhost/guest_call.h"
#include "refhost/guest_memory.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_fault_guard.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

// How long guest.wait waits, in milliseconds, when the script gives no timeout.
constexpr int64_t kDefaultWaitMs = 5000;
// Where CallExport puts the ninth and tenth arguments, relative to r1.
constexpr uint32_t kStackArgumentsBegin = 0x54;
// Exclusive end: the stack check in Call covers 0x60 - 0x54 = 12 bytes from r1 + 0x54.
constexpr uint32_t kStackArgumentsEnd = 0x60;

// Leaves one new table on the stack, the strings at 1 to n in their order; an empty vector gives
// an empty table.
void PushStrings(lua_State* L, const std::vector<std::string>& items) {
  lua_createtable(L, static_cast<int>(items.size()), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    PushString(L, items[i]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

// The guest space and the guard region above it.
constexpr uint64_t kGuardedGuestBytes = orb::refhost::GuestMemory::kGuestSpace + orb::refhost::GuestMemory::kGuardSize;

// Abandoning is final for the session, so this raises for title.restart and title.stop as well as
// for calls.
void RequireUsableTitle(ScriptSession& session, std::string_view what) {
  if (auto address = session.abandoned_at()) {
    Raise("{}: the title was abandoned after an export faulted on guest address {:#010x}", what, *address);
  }
}

// Tests for abandonment first, so that after a fault the script sees the cause and not advice to
// start a title, which would be refused.
void RequireTitle(ScriptSession& session, std::string_view what) {
  RequireUsableTitle(session, what);
  if (!session.title_running()) Raise("{}: no title is running (start one with title.restart)", what);
}

// --- xam ---------------------------------------------------------------------------------------

// The export table name for a script's name: as given, else "__imp__" or "orbshim_" before it.
std::string ResolveExport(ScriptSession& session, std::string_view name) {
  const orb::refhost::LoadedModule& module = session.module();
  // An exact match wins, so a script can pick one prefixed export by its full name when several
  // variants exist.
  if (module.FindExport(name) != nullptr) return std::string(name);
  for (const std::string_view prefix : {"__imp__", "orbshim_"}) {
    std::string full = std::string(prefix) + std::string(name);
    if (module.FindExport(full) != nullptr) return full;
  }
  // Raise does not return, which is why no value follows it.
  Raise("xam.call: no export named '{}'", name);
}

// Runs one export on the script's guest thread. Whatever can be refused is checked before the
// watchdog is armed; from then on each way out disarms it: a stop exception, a memory fault, a
// late return or a normal one. On success the script gets two results, the low word of r3 and the
// whole register.
int Call(ScriptSession& session, lua_State* L) {
  const std::string_view name = String(L, 1, "xam.call: export name");
  const int count = lua_gettop(L) - 1;
  // Must come before the loop below, which would otherwise write past the end of args.
  if (count > static_cast<int>(orb::refhost::kMaxGuestCallArguments)) {
    Raise("xam.call({}): an export takes at most ten arguments, {} given", name, count);
  }
  std::array<uint64_t, orb::refhost::kMaxGuestCallArguments> args{};
  // Index 1 holds the export name, so args[0] comes from Lua index 2 and is called argument 1 in
  // messages.
  for (int i = 0; i < count; ++i) args[i] = GuestValue(L, i + 2, fmt::format("xam.call({}): argument {}", name, i + 1));
  // Resolved before the title check, so a misspelt export name is reported even when no title
  // runs.
  const std::string export_name = ResolveExport(session, name);
  RequireTitle(session, fmt::format("xam.call({})", name));

  orb::refhost::GuestThread& thread = session.thread();
  // A stopped thread does not even reach the thunk: registers and guest memory stay untouched.
  if (thread.StopRequested()) Raise("xam.call({}): thread stopped", name);
  orb::xam::GuestContext& context = thread.context();
  // Only the ninth and tenth arguments go through guest memory. Testing their place here makes a
  // bad r1 an ordinary script error; the same access inside the guarded call would count as a
  // fault and cost the script its title.
  if (count > 8) {
    const auto sp = static_cast<uint32_t>(context.r1);
    if (!session.host().memory.IsRangeCommitted(sp + kStackArgumentsBegin, kStackArgumentsEnd - kStackArgumentsBegin)) {
      Raise("xam.call({}): the script thread's stack at r1 = {:#010x} is not committed guest memory", name, sp);
    }
  }
  // Declared outside the lambda because the guard's own return value is the fault address; the
  // export's result comes out through this variable.
  orb::Expected<uint64_t> r3;
  CallWatchdog& watchdog = session.watchdog();
  // The deadline starts here, so resolving the name and converting the arguments do not use up the
  // call's time.
  watchdog.Arm(thread);
  std::optional<uint32_t> fault;
  try {
    uint8_t* membase = session.host().memory.membase();
    // An empty result means that no guarded access faulted. The guarded range includes the guard
    // region, so an access just past the end of the guest space is reported as a fault too.
    fault = RunGuardingGuestMemory(membase, kGuardedGuestBytes, [&] {
      r3 = orb::refhost::CallExport(session.module(), membase, context, export_name,
                                    std::span<const uint64_t>(args.data(), static_cast<size_t>(count)));
    });
  } catch (const orb::ThreadStop&) {
    // Disarm tells the two causes of a stop apart. If the watchdog fired, it also clears the
    // thread's stop flag and the next call can run. Otherwise someone else asked for the stop, the
    // flag stays set and later calls are refused at the check above.
    if (watchdog.Disarm()) {
      Raise("xam.call({}): no return after {} ms, thread stopped", name, watchdog.limit().count());
    }
    Raise("xam.call({}): thread stopped", name);
  }
  if (fault) {
    // Keeps the worker from firing at this thread later. The result is ignored, as the fault is
    // what gets reported even if the time ran out as well.
    watchdog.Disarm();
    // Comes before Raise, which leaves the function; the next title or export call must already
    // find the title abandoned.
    session.Abandon(*fault);
    Raise("xam.call({}): the export touched guest address {:#010x}, which is not committed guest memory; "
          "the title is abandoned",
          name, *fault);
  }
  // The export did come back, but after the limit, for example after 12 seconds with a limit of
  // 10. That is still a failure, and Disarm has cleared the stop flag so it does not hit the next
  // call.
  if (watchdog.Disarm()) Raise("xam.call({}): no return after {} ms", name, watchdog.limit().count());
  if (!r3) Raise("xam.call({}): {}", name, r3.error().message);
  // The low word is pushed unsigned, so a script can compare it with a 32-bit code: r3 =
  // 0xFFFFFFFF80070057 gives 0x80070057 here, a positive Lua integer, and the full value second.
  lua_pushinteger(L, static_cast<lua_Integer>(*r3 & 0xFFFFFFFFull));
  PushInteger(L, *r3);
  return 2;
}

int Exports(ScriptSession& session, lua_State* L) {
  // Lists the names as the module's table has them, including a prefix that xam.call would add by
  // itself.
  const auto exports = session.module().exports()->GetExports();
  lua_createtable(L, static_cast<int>(exports.size()), 0);
  for (size_t i = 0; i < exports.size(); ++i) {
    PushString(L, exports[i].view());
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int LastError(ScriptSession& session, lua_State* L) {
  // Reads the script's own guest thread, the one xam.call runs exports on, so this is the value
  // the last export left unless the script has set it since.
  lua_pushinteger(L, session.thread().GetLastError());
  return 1;
}

int SetLastError(ScriptSession& session, lua_State* L) {
  // The cast keeps the low 32 bits: -1 is stored as 0xFFFFFFFF.
  session.thread().SetLastError(static_cast<uint32_t>(Integer(L, 1, "xam.set_last_error")));
  return 0;
}

// The script thread's registers as the last call left them: r1 and the argument registers
// r3..r10 (r3 the result). With r1, mem.u32(r1 + 0x54) shows the ninth argument's word.
int Registers(ScriptSession& session, lua_State* L) {
  const orb::xam::GuestContext& context = session.thread().context();
  const std::pair<const char*, uint64_t> registers[] = {
      {"r1", context.r1}, {"r3", context.r3}, {"r4", context.r4}, {"r5", context.r5},  {"r6", context.r6},
      {"r7", context.r7}, {"r8", context.r8}, {"r9", context.r9}, {"r10", context.r10},
  };
  // The fields are named after the registers; the size is only a hint that spares Lua from growing
  // the table.
  lua_createtable(L, 0, static_cast<int>(std::size(registers)));
  for (const auto& [name, value] : registers) {
    PushInteger(L, value);
    lua_setfield(L, -2, name);
  }
  return 1;
}

// The time a guest call may block before it is stopped and reported (milliseconds); with an
// argument, sets it. Returns the limit in force before the call.
int CallTimeout(ScriptSession& session, lua_State* L) {
  // Read before any change, so a script can restore it: old = xam.call_timeout(500), and later
  // xam.call_timeout(old).
  const auto previous = session.watchdog().limit();
  if (!lua_isnoneornil(L, 1)) {
    const int64_t ms = Integer(L, 1, "xam.call_timeout");
    if (ms <= 0) Raise("xam.call_timeout: the limit must be positive, {} given", ms);
    // Takes effect at the next Arm, which computes the deadline from the limit; a deadline already
    // set does not move.
    session.watchdog().set_limit(std::chrono::milliseconds(ms));
  }
  lua_pushinteger(L, static_cast<lua_Integer>(previous.count()));
  return 1;
}

int SetStop(ScriptSession& session, lua_State* L) {
  // While the flag is set, xam.call raises before it reaches the export. Lua's truth rule applies:
  // no argument, nil or false clears the flag, and anything else, 0 included, sets it.
  if (lua_toboolean(L, 1)) {
    session.thread().RequestStop();
  } else {
    session.thread().ClearStop();
  }
  return 0;
}

// --- guest -------------------------------------------------------------------------------------

std::shared_ptr<Recorder> FindRecorder(ScriptSession& session, lua_State* L, std::string_view what) {
  // An address that guest.recorder did not hand out raises, so callers get a recorder that is not
  // null.
  const uint32_t address = Address(L, 1, what);
  auto recorder = session.FindRecorder(address);
  if (!recorder) Raise("{}: {:#010x} is not a guest.recorder() address", what, address);
  return recorder;
}

int NewRecorder(ScriptSession& session, lua_State* L) {
  // The address serves both sides: an export can be given it as a guest function, and guest.calls
  // and guest.wait find the recorder by it.
  lua_pushinteger(L, session.AddRecorder());
  return 1;
}

int RecorderCalls(ScriptSession& session, lua_State* L) {
  const std::vector<uint64_t> calls = FindRecorder(session, L, "guest.calls")->Calls();
  PushIntegerArray<uint64_t>(L, calls);
  return 1;
}

int RecorderWait(ScriptSession& session, lua_State* L) {
  auto recorder = FindRecorder(session, L, "guest.wait");
  // A count of 0 is met at once, since the wait asks for at least that many calls.
  const int64_t count = IntegerIn(L, 2, "guest.wait: count", 0, 0x7FFFFFFF);
  const int64_t timeout_ms = TimeoutMs(L, 3, "guest.wait", kDefaultWaitMs);
  // Blocks the script's thread. The watchdog is armed only inside xam.call, so the timeout given
  // here is the limit of this wait.
  if (!recorder->WaitFor(static_cast<size_t>(count), timeout_ms)) {
    Raise("guest.wait: {} call(s) recorded, {} expected, after {} ms", recorder->Calls().size(), count, timeout_ms);
  }
  return 0;
}

// --- title -------------------------------------------------------------------------------------

// Pushes t[name] without metamethods; returns its type.
int RawField(lua_State* L, int table, const char* name) {
  // The key is pushed before the lookup, so table must be an absolute index. lua_rawget replaces
  // the key with the value, nil included, and the caller therefore pops one slot whether or not
  // the field exists.
  lua_pushstring(L, name);
  return lua_rawget(L, table);
}

// Fills in a copy of the defaults: first a pass over the keys that refuses unknown ones, then one
// lookup for each known field. A field that is not given keeps the value config came with.
TitleConfig ReadTitleConfig(lua_State* L, int index, TitleConfig config) {
  if (IsNone(L, index)) return config;
  if (lua_type(L, index) != LUA_TTABLE) Raise("title.restart: expected a table of fields, got {}", TypeName(L, index));
  const int table = lua_absindex(L, index);
  // Unknown fields are refused: a misspelt one would otherwise be ignored silently.
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // Drops the value at once, so in the checks below the key is at -1, where lua_next expects it
    // for the next round.
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING) Raise("title.restart: fields are named, got a {} key", TypeName(L, -1));
    const std::string_view key = String(L, -1, "title.restart");
    // A new field must be added here as well as read below, or every script that uses it is
    // refused.
    if (key != "title_id" && key != "module_path" && key != "language" && key != "video" && key != "ui" &&
        key != "input") {
      Raise("title.restart: unknown field '{}'", key);
    }
  }
  if (RawField(L, table, "title_id") != LUA_TNIL) {
    config.module.title_id = static_cast<uint32_t>(IntegerIn(L, -1, "title.restart: title_id", 0, 0xFFFFFFFFll));
  }
  lua_pop(L, 1);
  if (RawField(L, table, "module_path") != LUA_TNIL) {
    config.module.path = std::string(String(L, -1, "title.restart: module_path"));
  }
  lua_pop(L, 1);
  if (RawField(L, table, "language") != LUA_TNIL) {
    // Checked before narrowing to eight bits: 256 would otherwise become language 0.
    config.language = static_cast<uint8_t>(IntegerIn(L, -1, "title.restart: language", 0, 255));
  }
  lua_pop(L, 1);
  if (const int type = RawField(L, table, "video"); type != LUA_TNIL) {
    if (type != LUA_TTABLE) Raise("title.restart: video must be a table {{width = W, height = H, rate = R}}");
    // The nested lookups push onto the stack too, so the inner table needs its own absolute index.
    const int video = lua_absindex(L, -1);
    // The parts are independent: video = {width = 640} on the defaults gives 640 x 720 at 60.
    if (RawField(L, video, "width") != LUA_TNIL) {
      config.video.width = static_cast<uint32_t>(IntegerIn(L, -1, "title.restart: video.width", 1, 0xFFFF));
    }
    lua_pop(L, 1);
    if (RawField(L, video, "height") != LUA_TNIL) {
      config.video.height = static_cast<uint32_t>(IntegerIn(L, -1, "title.restart: video.height", 1, 0xFFFF));
    }
    lua_pop(L, 1);
    if (RawField(L, video, "rate") != LUA_TNIL) {
      config.video.refresh_rate = static_cast<float>(Number(L, -1, "title.restart: video.rate"));
    }
    lua_pop(L, 1);
  }
  // Pops the video value itself; the three pops inside the block belong to its fields.
  lua_pop(L, 1);
  if (RawField(L, table, "ui") != LUA_TNIL) {
    const std::string_view ui = String(L, -1, "title.restart: ui");
    if (ui == "headless") {
      config.ui = TitleConfig::Ui::kHeadless;
    } else if (ui == "scripted") {
      config.ui = TitleConfig::Ui::kScripted;
    } else if (ui == "none") {
      config.ui = TitleConfig::Ui::kNone;
    } else if (ui == "terminal") {
      config.ui = TitleConfig::Ui::kTerminal;
    } else if (ui == "desktop") {
      config.ui = TitleConfig::Ui::kDesktop;
    } else {
      Raise("title.restart: ui is \"headless\", \"scripted\", \"none\", \"terminal\" or \"desktop\", not \"{}\"", ui);
    }
  }
  lua_pop(L, 1);
  // Any value but false turns input on, so input = 0 does as well, because 0 is true in Lua.
  if (RawField(L, table, "input") != LUA_TNIL) config.input = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return config;
}

int Restart(ScriptSession& session, lua_State* L) {
  RequireUsableTitle(session, "title.restart");
  // The table is read in full before StartTitle, so a bad field raises while the running title is
  // still untouched.
  const TitleConfig config = ReadTitleConfig(L, 1, session.DefaultTitleConfig());
  if (auto started = session.StartTitle(config); !started) Raise("title.restart: {}", started.error().message);
  return 0;
}

int Stop(ScriptSession& session, lua_State*) {
  // Only abandonment is refused: title.stop with no running title does not raise here.
  RequireUsableTitle(session, "title.stop");
  session.StopTitle();
  return 0;
}

int TitleId(ScriptSession& session, lua_State* L) {
  // Without a running title this raises, so a script does not get an id that belongs to no title.
  RequireTitle(session, "title.id");
  lua_pushinteger(L, session.module().title_services()->GetTitleId());
  return 1;
}

// --- setting -----------------------------------------------------------------------------------

int SettingSet(ScriptSession& session, lua_State* L) {
  const std::string_view key = String(L, 1, "setting.set: key");
  orb::refhost::SettingValue value;
  // Goes by the actual Lua type and not by what could be converted: the string "1" is stored as a
  // string, the number 1 as an integer.
  switch (lua_type(L, 2)) {
    case LUA_TBOOLEAN:
      value = lua_toboolean(L, 2) != 0;
      break;
    case LUA_TNUMBER:
      // A number outside the signed 32-bit range raises instead of wrapping: 2147483648 is one too
      // many.
      value = static_cast<int32_t>(IntegerIn(L, 2, "setting.set: value", INT32_MIN, INT32_MAX));
      break;
    case LUA_TSTRING:
      value = std::string(String(L, 2, "setting.set: value"));
      break;
    default:
      Raise("setting.set({}): the value is a boolean, an integer or a string, not {}", key, TypeName(L, 2));
  }
  if (auto set = session.host().settings.Set(key, value); !set) Raise("setting.set({}): {}", key, set.error().message);
  // Reached only after Set succeeded, so a refused value does not stop title starts from managing
  // this setting.
  if (key == "kernel.headless") session.NoteHeadlessSetByScript();
  return 0;
}

int SettingGet(ScriptSession& session, lua_State* L) {
  const std::string_view key = String(L, 1, "setting.get: key");
  auto value = session.host().settings.Get(key);
  // An unknown key gives nil and no error, so a script can test whether a setting exists.
  if (!value) {
    lua_pushnil(L);
    return 1;
  }
  if (const bool* b = std::get_if<bool>(&*value)) {
    lua_pushboolean(L, *b);
  } else if (const int32_t* i = std::get_if<int32_t>(&*value)) {
    lua_pushinteger(L, *i);
  } else {
    // The remaining alternative is the string, as setting.set stores only these three types; with
    // another type in the variant, std::get would throw here.
    PushString(L, std::get<std::string>(*value));
  }
  return 1;
}

// --- log ---------------------------------------------------------------------------------------

std::vector<std::string> CapturedLines(ScriptSession& session, std::optional<std::string_view> containing) {
  // Filters its own copy, so the logger's captured lines stay as they are for the next query.
  std::vector<std::string> lines = session.host().logger.CapturedLines();
  if (containing) {
    // A plain, case-sensitive substring search; Lua pattern characters such as % or . have no
    // special meaning.
    std::erase_if(lines, [&](const std::string& line) { return line.find(*containing) == std::string::npos; });
  }
  return lines;
}

int LogLines(ScriptSession& session, lua_State* L) {
  PushStrings(L, CapturedLines(session, OptString(L, 1, "log.lines: substring")));
  return 1;
}

int LogContains(ScriptSession& session, lua_State* L) {
  // The substring is required here but optional in log.lines, which returns every captured line
  // without it.
  lua_pushboolean(L, !CapturedLines(session, String(L, 1, "log.contains: substring")).empty());
  return 1;
}

int LogClear(ScriptSession& session, lua_State*) {
  // Lets a script check only what the next step logs: clear, make the call, then log.contains.
  session.host().logger.ClearCaptured();
  return 0;
}

// --- host --------------------------------------------------------------------------------------

int Broadcasts(ScriptSession& session, lua_State* L) {
  // Recorded broadcasts start empty with each title, so the list covers the running title only, in
  // recorded order.
  const auto broadcasts = session.host().notifier.Broadcasts();
  lua_createtable(L, static_cast<int>(broadcasts.size()), 0);
  for (size_t i = 0; i < broadcasts.size(); ++i) {
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, broadcasts[i].first);
    lua_setfield(L, -2, "id");
    lua_pushinteger(L, broadcasts[i].second);
    lua_setfield(L, -2, "param");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int DebugLines(ScriptSession& session, lua_State* L) {
  PushStrings(L, session.host().debug_output.Lines());
  return 1;
}

int RuntimeCalls(ScriptSession& session, lua_State* L) {
  PushStrings(L, session.host().runtime.Calls());
  return 1;
}

// The names here are the ones scripts use. Error messages spell them out by hand, as in
// "xam.call", so a renamed entry needs its messages changed too.
constexpr Function kXam[] = {
    {"call", &Bind<Call>},
    {"exports", &Bind<Exports>},
    {"last_error", &Bind<LastError>},
    {"set_last_error", &Bind<SetLastError>},
    {"set_stop", &Bind<SetStop>},
    {"registers", &Bind<Registers>},
    {"call_timeout", &Bind<CallTimeout>},
};

constexpr Function kGuest[] = {
    {"recorder", &Bind<NewRecorder>},
    {"calls", &Bind<RecorderCalls>},
    {"wait", &Bind<RecorderWait>},
};

constexpr Function kTitle[] = {
    {"restart", &Bind<Restart>},
    {"stop", &Bind<Stop>},
    {"id", &Bind<TitleId>},
};

constexpr Function kSetting[] = {
    {"set", &Bind<SettingSet>},
    {"get", &Bind<SettingGet>},
};

constexpr Function kLog[] = {
    {"lines", &Bind<LogLines>},
    {"contains", &Bind<LogContains>},
    {"clear", &Bind<LogClear>},
};

constexpr Function kHost[] = {
    {"broadcasts", &Bind<Broadcasts>},
    {"debug_lines", &Bind<DebugLines>},
    {"runtime_calls", &Bind<RuntimeCalls>},
};

}  // namespace

// Each group becomes a Lua table of its own, and all of them work on the same session: a title
// started through title.restart is the one that xam.call, log.lines and host.broadcasts then see.
void OpenXamBindings(lua_State* L, ScriptSession& session) {
  RegisterTable(L, session, "xam", kXam);
  RegisterTable(L, session, "guest", kGuest);
  RegisterTable(L, session, "title", kTitle);
  RegisterTable(L, session, "setting", kSetting);
  RegisterTable(L, session, "log", kLog);
  RegisterTable(L, session, "host", kHost);
}

}  // namespace orbhost::script
