#include "tools/orbxam-host/script_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/string_util.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

struct StateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

int Panic(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  fmt::print(stderr, "orbxam-host: unprotected Lua error: {}\n", message != nullptr ? message : "?");
  std::fflush(stderr);
  std::abort();
}

// Message handler of the protected call: the error text and the Lua traceback.
int Traceback(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (message == nullptr) {
    // Not text: name the innermost script line that raised it.
    // Plain buffers only: a Lua error (from __tostring) may unwind this frame.
    lua_Debug ar;
    char where[1024] = "";
    for (int level = 1; lua_getstack(L, level, &ar); ++level) {
      if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
        // A file chunk by its full name, any other by Lua's short form.
        const char* source = ar.source != nullptr && ar.source[0] == '@' ? ar.source + 1 : ar.short_src;
        std::snprintf(where, sizeof where, "%s:%d: ", source, ar.currentline);
        break;
      }
    }
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
      message = lua_tostring(L, -1);
    } else {
      message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    message = lua_pushfstring(L, "%s%s", where, message);
  }
  luaL_traceback(L, L, message, 1);
  return 1;
}

// The session of the script that runs on this thread, for StopHook.
thread_local ScriptSession* t_session = nullptr;

// Every few instructions: once the session was asked to stop, the script raises an error with
// the reason, and from then on at every instruction, so that a pcall cannot keep it alive.
void StopHook(lua_State* L, lua_Debug* ar) {
  const char* reason = t_session != nullptr ? t_session->stop_reason() : nullptr;
  if (reason == nullptr) return;
  lua_sethook(L, &StopHook, LUA_MASKCOUNT, 1);
  // The script line it stopped at, named as other errors name it.
  if (lua_getinfo(L, "Sl", ar) != 0 && ar->currentline > 0) {
    const char* source = ar->source != nullptr && ar->source[0] == '@' ? ar->source + 1 : ar->short_src;
    luaL_error(L, "%s:%d: %s", source, ar->currentline, reason);
  }
  luaL_error(L, "%s", reason);
}

constexpr int kStopCheckInstructions = 1000;

// Loads the Lua file `name` (UTF-8) as a text chunk named "@name", as luaL_loadfilex does, but
// reads it through the host file layer, which takes any name the host can spell: a leading
// byte-order mark is dropped and a first line starting with '#' becomes empty. On failure the
// message ("cannot open NAME: REASON", "cannot read NAME: REASON", or the syntax error) is on
// the stack.
int LoadScriptFile(lua_State* L, const char* name, const char* mode = "t") {
  auto bytes = orb::platform::ReadHostFile(orb::string::to_path(name));
  if (!bytes) {
    const int error = bytes.error().code == static_cast<uint8_t>(orb::ErrorCode::kNotFound)
                          ? ENOENT
                          : static_cast<int>(bytes.error().value);
    lua_pushfstring(L, "cannot %s %s: %s", error == EISDIR ? "read" : "open", name,
                    error != 0 ? std::strerror(error) : bytes.error().message.c_str());
    return LUA_ERRFILE;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string chunk;
  if (text.starts_with('#')) {
    // The line stays, empty, so that line numbers are the file's own.
    const size_t end = text.find('\n');
    chunk.push_back('\n');
    if (end != std::string_view::npos) chunk.append(text.substr(end + 1));
    text = chunk;
  }
  const std::string chunk_name = std::string("@") + name;
  // Text chunks only: precompiled chunks are not checked by the loader and could break it.
  // A mode without 't' refuses the text with Lua's own message.
  return luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(),
                          mode != nullptr && std::strchr(mode, 't') != nullptr ? "t" : mode);
}

// The base library's loadfile and dofile, reading a named file through LoadScriptFile; without
// a name they are Lua's own (kept as the first upvalue), which read standard input.
int LoadFile(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
  }
  const char* name = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "bt");
  const bool has_env = !lua_isnone(L, 3);
  if (LoadScriptFile(L, name, mode) != LUA_OK) {
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
  }
  if (has_env) {
    // As Lua's own: the environment becomes the chunk's first upvalue.
    lua_pushvalue(L, 3);
    if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  }
  return 1;
}

int DoFile(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L);
  }
  const char* name = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  if (LoadScriptFile(L, name) != LUA_OK) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// Replaces the global `name` with `replacement`, which keeps the original as its upvalue.
void ReplaceGlobal(lua_State* L, const char* name, lua_CFunction replacement) {
  lua_getglobal(L, name);
  lua_pushcclosure(L, replacement, 1);
  lua_setglobal(L, name);
}

// The searcher of require for Lua files, in place of Lua's own: the module name's dots become
// folder separators, package.path's templates are tried in order, and the first file there is
// loaded by LoadScriptFile. Its messages are Lua's: "no file 'X'" for each template tried, and
// "error loading module 'M' from file 'X':\n\tREASON".
int SearchLuaFile(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  const char* path = lua_tostring(L, -1);
  if (path == nullptr) luaL_error(L, "'package.%s' must be a string", "path");
  const char* file_name = luaL_gsub(L, name, ".", LUA_DIRSEP);
  const char* templates = luaL_gsub(L, path, LUA_PATH_MARK, file_name);
  std::string tried;
  for (std::string_view rest = templates; !rest.empty();) {
    const size_t end = rest.find(*LUA_PATH_SEP);
    const std::string candidate(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (candidate.empty()) continue;
    auto found = orb::platform::ReadHostFile(orb::string::to_path(candidate), 0, 1);
    if (!found && found.error().code == static_cast<uint8_t>(orb::ErrorCode::kNotFound)) {
      tried += tried.empty() ? "no file '" : "\n\tno file '";
      tried += candidate + "'";
      continue;
    }
    if (LoadScriptFile(L, candidate.c_str()) != LUA_OK) {
      return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), candidate.c_str(),
                        lua_tostring(L, -1));
    }
    lua_pushstring(L, candidate.c_str());
    return 2;
  }
  lua_pushstring(L, tried.c_str());
  return 1;
}

void OpenLibrary(lua_State* L, const char* name, lua_CFunction open) {
  luaL_requiref(L, name, open, 1);
  lua_pop(L, 1);
}

// The standard libraries a script may use. os keeps only clock and time; package loads Lua
// files only (no C libraries), starting from the script's own directory.
void OpenStandardLibraries(lua_State* L, const std::string& script_dir) {
  OpenLibrary(L, LUA_GNAME, luaopen_base);
  // loadfile and dofile open their files through the host file layer, as require does, so
  // that any name the host can spell reaches them.
  ReplaceGlobal(L, "loadfile", &LoadFile);
  ReplaceGlobal(L, "dofile", &DoFile);
  OpenLibrary(L, LUA_LOADLIBNAME, luaopen_package);
  OpenLibrary(L, LUA_COLIBNAME, luaopen_coroutine);
  OpenLibrary(L, LUA_STRLIBNAME, luaopen_string);
  OpenLibrary(L, LUA_TABLIBNAME, luaopen_table);
  OpenLibrary(L, LUA_MATHLIBNAME, luaopen_math);
  OpenLibrary(L, LUA_UTF8LIBNAME, luaopen_utf8);

  // os: a fresh table with clock and time only, also as package.loaded.os.
  luaopen_os(L);
  lua_createtable(L, 0, 2);
  lua_getfield(L, -2, "clock");
  lua_setfield(L, -2, "clock");
  lua_getfield(L, -2, "time");
  lua_setfield(L, -2, "time");
  lua_pushvalue(L, -1);
  lua_setglobal(L, "os");
  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "loaded");
  lua_pushvalue(L, -3);
  lua_setfield(L, -2, "os");
  lua_pop(L, 4);  // loaded, package, restricted os, full os

  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "loadlib");
  lua_pushliteral(L, "");
  lua_setfield(L, -2, "cpath");
  // Searchers: keep the preload one, the Lua file one through the host file layer, drop the
  // two C library ones.
  lua_getfield(L, -1, "searchers");
  for (lua_Integer i = static_cast<lua_Integer>(lua_rawlen(L, -1)); i > 2; --i) {
    lua_pushnil(L);
    lua_rawseti(L, -2, i);
  }
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, &SearchLuaFile, 1);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 1);
  lua_getfield(L, -1, "path");
  const char* default_path = lua_tostring(L, -1);
  lua_pushfstring(L, "%s/?.lua;%s/?/init.lua;%s", script_dir.c_str(), script_dir.c_str(),
                  default_path != nullptr ? default_path : "");
  lua_setfield(L, -3, "path");
  lua_pop(L, 2);
}

}  // namespace

ScriptStatus RunScript(ScriptSession& session, const std::string& file) {
  std::unique_ptr<lua_State, StateCloser> state(luaL_newstate());
  lua_State* L = state.get();
  if (L == nullptr) {
    fmt::print("{}: cannot create a Lua state\n", file);
    return ScriptStatus::kLoadError;
  }
  lua_atpanic(L, &Panic);
  t_session = &session;
  struct Forget {
    ~Forget() { t_session = nullptr; }
  } forget;
  // Coroutines the script creates inherit the hook.
  lua_sethook(L, &StopHook, LUA_MASKCOUNT, kStopCheckInstructions);

  std::error_code ec;
  const std::filesystem::path directory = std::filesystem::absolute(orb::string::to_path(file), ec).parent_path();
  const std::string script_dir = directory.empty() ? std::string(1, '.') : orb::string::PathToUTF8(directory);
  OpenStandardLibraries(L, script_dir);
  OpenXamBindings(L, session);
  OpenMemoryBindings(L, session);
  OpenFileBindings(L, session);
  OpenGuestFileBindings(L, session);
  OpenCheckBindings(L, session);
  OpenContentBindings(L, session);
  OpenAchievementBindings(L, session);
  OpenInputBindings(L, session);
  OpenUiBindings(L, session);

  lua_pushcfunction(L, &Traceback);
  if (LoadScriptFile(L, file.c_str()) != LUA_OK) {
    const char* message = lua_tostring(L, -1);
    fmt::print("{}\n", message != nullptr ? message : "cannot load the script");
    std::fflush(stdout);
    return ScriptStatus::kLoadError;
  }
  const int status = lua_pcall(L, 0, 0, 1);
  std::fflush(stdout);
  if (status != LUA_OK) {
    const char* message = lua_tostring(L, -1);
    fmt::print("{}\n", message != nullptr ? message : "(error without a message)");
    std::fflush(stdout);
    return ScriptStatus::kRuntimeError;
  }
  return ScriptStatus::kCompleted;
}

}  // namespace orbhost::script
