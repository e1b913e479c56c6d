/*
 * Connects C++ binding functions to Lua: it registers them, checks their arguments and contains
 * their exceptions. Registration stores the session as each closure's first upvalue, and
 * RunGuarded takes it from there before calling the body. The argument readers refuse a wrong type
 * or range by raising an error prefixed with the caller's `what`; RunGuarded catches it and leaves
 * its text in the caller's buffer. The session is stored as a bare pointer, so it must outlive any
 * call to these functions.
 */
#include "tools/orbxam-host/script_lua.h"

#include <cmath>
#include <cstring>

#include "base/thread_stop.h"

namespace orbhost::script {
namespace {

// Cuts a long text to fit: with a capacity of 8, "thread stopped" becomes "thread " and the
// terminator. The capacity must be at least 1, or the subtraction wraps.
void CopyMessage(std::string_view text, char* message, size_t capacity) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

}  // namespace

namespace detail {

// Returns the body's count of Lua results, or -1, which is no valid count, with the reason in
// `message`. The text is copied because the exception object is gone once its catch block ends.
int RunGuarded(BindingBody body, lua_State* L, char* message, size_t capacity) {
  auto* session = static_cast<ScriptSession*>(lua_touserdata(L, lua_upvalueindex(1)));
  try {
    return body(*session, L);
  } catch (const orb::ThreadStop&) {
    CopyMessage("thread stopped", message, capacity);
  } catch (const std::exception& e) {
    CopyMessage(e.what(), message, capacity);
  } catch (...) {
    CopyMessage("unexpected exception", message, capacity);
  }
  return -1;
}

}  // namespace detail

void RegisterTable(lua_State* L, ScriptSession& session, const char* table, std::span<const Function> functions) {
  lua_createtable(L, 0, static_cast<int>(functions.size()));
  for (const Function& f : functions) {
    lua_pushlightuserdata(L, &session);
    // Takes the session pointer off the stack as upvalue 1, the slot RunGuarded reads.
    lua_pushcclosure(L, f.function, 1);
    lua_setfield(L, -2, f.name);
  }
  lua_setglobal(L, table);
}

void RegisterGlobal(lua_State* L, ScriptSession& session, const char* name, lua_CFunction function) {
  lua_pushlightuserdata(L, &session);
  lua_pushcclosure(L, function, 1);
  lua_setglobal(L, name);
}

// LUA_TNONE is -1 and LUA_TNIL is 0, so an absent argument and an explicit nil are treated alike.
bool IsNone(lua_State* L, int index) { return lua_type(L, index) <= LUA_TNIL; }

std::string_view TypeName(lua_State* L, int index) { return lua_typename(L, lua_type(L, index)); }

int64_t Integer(lua_State* L, int index, std::string_view what) {
  int is_integer = 0;
  // Tested first because lua_tointegerx would also convert strings: "5" is refused here. 3.0
  // passes as 3, while 3.5 fails and is shown in the error.
  if (lua_type(L, index) == LUA_TNUMBER) {
    const lua_Integer value = lua_tointegerx(L, index, &is_integer);
    if (is_integer) return value;
    Raise("{}: expected an integer, got {}", what, lua_tonumber(L, index));
  }
  Raise("{}: expected an integer, got {}", what, TypeName(L, index));
}

std::optional<int64_t> OptInteger(lua_State* L, int index, std::string_view what) {
  if (IsNone(L, index)) return std::nullopt;
  return Integer(L, index, what);
}

uint32_t Address(lua_State* L, int index, std::string_view what) {
  const int64_t value = Integer(L, index, what);
  // The cast shows a negative value as its 64-bit pattern: -1 appears as 0xffffffffffffffff.
  if (value < 0 || value > 0xFFFFFFFFll) Raise("{}: {:#x} is not a guest address", what, static_cast<uint64_t>(value));
  return static_cast<uint32_t>(value);
}

int64_t IntegerIn(lua_State* L, int index, std::string_view what, int64_t low, int64_t high) {
  const int64_t value = Integer(L, index, what);
  if (value < low || value > high) Raise("{}: {} is out of range ({}..{})", what, value, low, high);
  return value;
}

double Number(lua_State* L, int index, std::string_view what) {
  if (lua_type(L, index) != LUA_TNUMBER) Raise("{}: expected a number, got {}", what, TypeName(L, index));
  return lua_tonumber(L, index);
}

// The view points into Lua's own string, so it holds while that value stays on the stack. Numbers
// are refused, as lua_tolstring would convert them in place.
std::string_view String(lua_State* L, int index, std::string_view what) {
  if (lua_type(L, index) != LUA_TSTRING) Raise("{}: expected a string, got {}", what, TypeName(L, index));
  size_t size = 0;
  const char* data = lua_tolstring(L, index, &size);
  return {data, size};
}

std::optional<std::string_view> OptString(lua_State* L, int index, std::string_view what) {
  if (IsNone(L, index)) return std::nullopt;
  return String(L, index, what);
}

uint64_t GuestValue(lua_State* L, int index, std::string_view what) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return 0;
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? 1 : 0;
    case LUA_TNUMBER:
      // Negative numbers keep their two's complement bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
      return static_cast<uint64_t>(Integer(L, index, what));
    default:
      Raise("{}: expected an integer, boolean or nil, got {}", what, TypeName(L, index));
  }
}

int64_t TimeoutMs(lua_State* L, int index, std::string_view what, int64_t fallback) {
  if (IsNone(L, index)) return fallback;
  const double ms = Number(L, index, what);
  // Written as a negation so that NaN, which fails every comparison, is refused too.
  if (!(ms >= 0) || !std::isfinite(ms)) Raise("{}: the timeout must be a non-negative number of milliseconds", what);
  // The cap keeps the conversion within int64_t's range. Fractions are cut off, so 0.5 becomes 0.
  return static_cast<int64_t>(std::min(ms, 1e12));
}

std::string CallerPosition(lua_State* L) {
  lua_Debug ar;
  // Level 0 is the running C function, level 1 whatever called it. A caller without line
  // information, such as another C function, has currentline -1 and yields its source alone.
  if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "Sl", &ar)) {
    // A file chunk by its full name (the path as the runner was given it), any other by Lua's
    // short form.
    const std::string_view source = ar.source != nullptr && ar.source[0] == '@' ? ar.source + 1 : ar.short_src;
    if (ar.currentline > 0) return fmt::format("{}:{}", source, ar.currentline);
    return std::string(source);
  }
  return "?";
}

}  // namespace orbhost::script
