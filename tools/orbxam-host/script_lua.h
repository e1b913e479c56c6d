#pragma once
// The script runner's own small layer over the Lua 5.4 C API.
//
// Lua raises errors with longjmp, which must never cross a C++ frame that owns something.
// So a binding body never raises a Lua error itself: it reads its arguments with the readers
// below and throws ScriptError (or lets any other exception out), and Bind<> turns whatever
// was thrown into a Lua error after every C++ object of the body is gone. The readers look at
// values with the non-raising parts of the API only (no luaL_check*, no metamethods).
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <lua.hpp>

namespace orbhost::script {

class ScriptSession;

// An error a binding reports to the script; the script sees it as a Lua error raised at the
// line that called the binding.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class... A>
[[noreturn]] void Raise(fmt::format_string<A...> format, A&&... args) {
  throw ScriptError(fmt::format(format, std::forward<A>(args)...));
}

// A binding: reads its arguments from the stack, pushes its results and returns their number.
using BindingBody = int (*)(ScriptSession& session, lua_State* L);

namespace detail {
// Runs `body` with the session of upvalue 1. Returns the number of results, or -1 with the
// error text in `message` when the body threw.
int RunGuarded(BindingBody body, lua_State* L, char* message, size_t capacity);
}  // namespace detail

template <BindingBody Body>
int Bind(lua_State* L) {
  char message[2048];  // trivially destructible: safe under the longjmp below
  const int results = detail::RunGuarded(Body, L, message, sizeof message);
  if (results >= 0) return results;
  return luaL_error(L, "%s", message);
}

struct Function {
  const char* name;
  lua_CFunction function;
};

// Creates the global table `table` holding the functions, each bound to the session.
void RegisterTable(lua_State* L, ScriptSession& session, const char* table, std::span<const Function> functions);
// Creates a global function bound to the session.
void RegisterGlobal(lua_State* L, ScriptSession& session, const char* name, lua_CFunction function);

// --- argument readers (throw ScriptError) -----------------------------------------------------
// `what` names the argument in messages, for example "mem.u32: address".

bool IsNone(lua_State* L, int index);  // none or nil
// An integer (a float with an exact integer value is taken too).
int64_t Integer(lua_State* L, int index, std::string_view what);
std::optional<int64_t> OptInteger(lua_State* L, int index, std::string_view what);
// A guest address: an integer in 0..0xFFFFFFFF.
uint32_t Address(lua_State* L, int index, std::string_view what);
// An integer in [low, high].
int64_t IntegerIn(lua_State* L, int index, std::string_view what, int64_t low, int64_t high);
double Number(lua_State* L, int index, std::string_view what);
std::string_view String(lua_State* L, int index, std::string_view what);
std::optional<std::string_view> OptString(lua_State* L, int index, std::string_view what);
// A guest register value: an integer's bit pattern, true 1, false 0, nil (or none) 0.
uint64_t GuestValue(lua_State* L, int index, std::string_view what);
// A timeout in milliseconds (non-negative), or `fallback` when absent.
int64_t TimeoutMs(lua_State* L, int index, std::string_view what, int64_t fallback);
std::string_view TypeName(lua_State* L, int index);

// --- results ----------------------------------------------------------------------------------

inline void PushString(lua_State* L, std::string_view text) { lua_pushlstring(L, text.data(), text.size()); }
inline void PushInteger(lua_State* L, uint64_t bits) { lua_pushinteger(L, static_cast<lua_Integer>(bits)); }
// An array (1-based) of the values as integers.
template <class T>
void PushIntegerArray(lua_State* L, std::span<const T> values) {
  lua_createtable(L, static_cast<int>(values.size()), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    PushInteger(L, static_cast<uint64_t>(values[i]));
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

// The script position of the function that called the running binding: "FILE:LINE", FILE the
// chunk's name as the runner loaded it (the path given on the command line).
std::string CallerPosition(lua_State* L);

}  // namespace orbhost::script
