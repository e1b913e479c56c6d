#pragma once
// The tables a script sees. Each Open* function creates its globals in a fresh Lua state.
#include <lua.hpp>

namespace orbhost::script {

class ScriptSession;

// xam, title, setting, log, host, guest
void OpenXamBindings(lua_State* L, ScriptSession& session);
// mem, ov, event
void OpenMemoryBindings(lua_State* L, ScriptSession& session);
// fs
void OpenFileBindings(lua_State* L, ScriptSession& session);
// vfs: files through the host's virtual file system, by guest path
void OpenGuestFileBindings(lua_State* L, ScriptSession& session);
// check, eq
void OpenCheckBindings(lua_State* L, ScriptSession& session);

}  // namespace orbhost::script
