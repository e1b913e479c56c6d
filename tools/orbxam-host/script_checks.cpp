// check and eq: a script's assertions. A failure is printed at once as "FILE:LINE: message"
// and counted; the script goes on.
#include <fmt/format.h>

#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\x{:02X}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string IntegerText(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  if (bits <= 0xFFFFFFFFull) return fmt::format("0x{:08X} ({})", bits, value);
  return fmt::format("0x{:016X} ({})", bits, value);
}

// A value as a failure line shows it; integers in hexadecimal and decimal.
std::string Describe(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return "nil";
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER: {
      if (lua_isinteger(L, index)) return IntegerText(lua_tointeger(L, index));
      const double value = lua_tonumber(L, index);
      int exact = 0;
      const lua_Integer as_integer = lua_tointegerx(L, index, &exact);
      if (exact) return fmt::format("{} (float; as integer {})", value, IntegerText(as_integer));
      return fmt::format("{} (float)", value);
    }
    case LUA_TSTRING: {
      size_t size = 0;
      const char* data = lua_tolstring(L, index, &size);
      return fmt::format("{} ({} bytes)", Quote({data, size}), size);
    }
    default:
      return fmt::format("{}: {}", TypeName(L, index), lua_topointer(L, index));
  }
}

// The optional message argument: a string or number as it stands, anything else by type.
std::string Message(lua_State* L, int index, std::string_view fallback) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
      return std::string(fallback);
    case LUA_TSTRING:
      return std::string(String(L, index, "message"));
    case LUA_TNUMBER:
      return Describe(L, index);
    default:
      return fmt::format("({} message)", TypeName(L, index));
  }
}

int Check(ScriptSession& session, lua_State* L) {
  const bool ok = lua_toboolean(L, 1) != 0;
  if (ok) {
    session.RecordPass();
  } else {
    session.RecordFailure(CallerPosition(L), Message(L, 2, "check failed"));
  }
  lua_pushboolean(L, ok);
  return 1;
}

int Eq(ScriptSession& session, lua_State* L) {
  // Raw equality: integers compare as 64-bit patterns, strings byte for byte, and no
  // metamethod runs.
  lua_settop(L, 3);  // a missing expected value is nil
  const bool ok = lua_rawequal(L, 1, 2) != 0;
  if (ok) {
    session.RecordPass();
  } else {
    session.RecordFailure(CallerPosition(L), fmt::format("{}: actual {}, expected {}", Message(L, 3, "eq failed"),
                                                         Describe(L, 1), Describe(L, 2)));
  }
  lua_pushboolean(L, ok);
  return 1;
}

}  // namespace

void OpenCheckBindings(lua_State* L, ScriptSession& session) {
  RegisterGlobal(L, session, "check", &Bind<Check>);
  RegisterGlobal(L, session, "eq", &Bind<Eq>);
}

}  // namespace orbhost::script
