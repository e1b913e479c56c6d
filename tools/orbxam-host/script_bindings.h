#pragma once
// The tables a script sees. Each Open* function creates its globals in a fresh Lua state.
#include <filesystem>
#include <string_view>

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
// content: the host's side of the content manager (packages)
void OpenContentBindings(lua_State* L, ScriptSession& session);
// achievements: the host's side of the achievement manager
void OpenAchievementBindings(lua_State* L, ScriptSession& session);
// pad, key: the player's side of the scripted input system
void OpenInputBindings(lua_State* L, ScriptSession& session);
// ui: the scripted UI system's answers and what it was shown
void OpenUiBindings(lua_State* L, ScriptSession& session);

// The host path of a path of the work directory as `fs` takes it ('/' separators); a path that
// leaves the work directory raises a ScriptError naming `what`.
std::filesystem::path ResolveWorkPath(ScriptSession& session, std::string_view text, std::string_view what);

}  // namespace orbhost::script
