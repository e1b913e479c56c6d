// achievements: the host's side of the running title's achievement manager. Definitions are
// tables {id, label, description, unachieved_description, icon_path, image_id, gamerscore,
// flags}; paths are work-directory paths as for fs.
#include <string>
#include <vector>

#include "host/achievement_manager.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

using orb::xam::AchievementDefinition;

// Looked up afresh on each call, so no binding holds on to a manager after its title has ended.
// Raise must not return, since the next statement dereferences the pointer. The what text names
// the script function in the error.
orb::xam::IAchievementManager& Manager(ScriptSession& session, std::string_view what) {
  orb::xam::IAchievementManager* manager = session.achievements();
  if (manager == nullptr) Raise("{}: no title is running", what);
  return *manager;
}

// PushDefinition walks these two lists and dereferences what StringField and IntegerField return
// without a null test. A new field therefore has to be added both to a list and to the matching
// lookup.
constexpr const char* kStringFields[] = {"label", "description", "unachieved_description", "icon_path"};
constexpr const char* kIntegerFields[] = {"id", "image_id", "gamerscore", "flags"};

// Returns a pointer into d, so reading and writing a definition share one mapping of names. A null
// result is no error yet: ReadDefinition then tries the integer fields.
std::string* StringField(AchievementDefinition& d, std::string_view name) {
  if (name == "label") return &d.label;
  if (name == "description") return &d.description;
  if (name == "unachieved_description") return &d.unachieved_description;
  if (name == "icon_path") return &d.icon_path;
  return nullptr;
}

uint32_t* IntegerField(AchievementDefinition& d, std::string_view name) {
  if (name == "id") return &d.id;
  if (name == "image_id") return &d.image_id;
  if (name == "gamerscore") return &d.gamerscore;
  if (name == "flags") return &d.flags;
  return nullptr;
}

// Fields left out keep the defaults of AchievementDefinition. An unknown name raises, so a
// misspelled field is reported instead of silently dropped.
AchievementDefinition ReadDefinition(lua_State* L, int index, std::string_view what) {
  if (lua_type(L, index) != LUA_TTABLE) Raise("{}: expected a definition table, got {}", what, TypeName(L, index));
  // ReadDefinitions passes -1, which would mean another value as soon as the loop pushes its key,
  // so the index is made absolute first.
  const int table = lua_absindex(L, index);
  AchievementDefinition d;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // key at -2, value at -1
    if (lua_type(L, -2) != LUA_TSTRING) Raise("{}: definition fields are named, got a {} key", what, TypeName(L, -2));
    // The key is known to be a string here. Reading a numeric key as text would convert it in
    // place on the stack and confuse lua_next.
    const std::string key(String(L, -2, what));
    // Gives errors their full place, for example "achievements.add_all[2]: gamerscore".
    const std::string field = fmt::format("{}: {}", what, key);
    if (std::string* text = StringField(d, key)) {
      *text = std::string(String(L, -1, field));
    } else if (uint32_t* number = IntegerField(d, key)) {
      *number = static_cast<uint32_t>(IntegerIn(L, -1, field, 0, 0xFFFFFFFFll));
    } else {
      Raise("{}: unknown definition field '{}'", what, key);
    }
    // Drops only the value; lua_next needs the key left on top to find the next entry.
    lua_pop(L, 1);
  }
  return d;
}

// The whole array is read before the caller reaches the manager, so a malformed entry raises while
// the title's definitions are still untouched.
std::vector<AchievementDefinition> ReadDefinitions(lua_State* L, int index, std::string_view what) {
  if (lua_type(L, index) != LUA_TTABLE) Raise("{}: expected an array of definitions, got {}", what, TypeName(L, index));
  const int table = lua_absindex(L, index);
  std::vector<AchievementDefinition> defs;
  // Only elements 1 to n are read and named fields are ignored. A nil within that range is not
  // skipped: ReadDefinition raises for it.
  const lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, table));
  for (lua_Integer i = 1; i <= n; ++i) {
    lua_rawgeti(L, table, i);
    defs.push_back(ReadDefinition(L, -1, fmt::format("{}[{}]", what, i)));
    lua_pop(L, 1);
  }
  return defs;
}

// Leaves one new table with all eight fields on top of the stack, using the names ReadDefinition
// accepts, so a definition can be read, changed and passed back.
void PushDefinition(lua_State* L, const AchievementDefinition& d) {
  lua_createtable(L, 0, 8);
  // The field lookups return pointers to non-const members, so they are given a copy.
  AchievementDefinition copy = d;
  for (const char* name : kIntegerFields) {
    PushInteger(L, *IntegerField(copy, name));
    lua_setfield(L, -2, name);
  }
  for (const char* name : kStringFields) {
    PushString(L, *StringField(copy, name));
    lua_setfield(L, -2, name);
  }
}

// true, or nil and the error's message.
int PushOutcome(lua_State* L, const orb::Expected<void>& outcome) {
  if (outcome) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  PushString(L, outcome.error().message);
  return 2;
}

// The range is checked on the 64-bit Lua integer before the cast: -1 or 4294967296 raises instead
// of wrapping to another id.
uint32_t Id(lua_State* L, int index, std::string_view what) {
  return static_cast<uint32_t>(IntegerIn(L, index, what, 0, 0xFFFFFFFFll));
}

int Load(ScriptSession& session, lua_State* L) {
  const auto path = ResolveWorkPath(session, String(L, 1, "achievements.load: path"), "achievements.load");
  // A failure to load comes back to the script as nil and a message, while a missing title raises
  // in Manager.
  return PushOutcome(L, Manager(session, "achievements.load").LoadDefinitions(path));
}

int Add(ScriptSession& session, lua_State* L) {
  AchievementDefinition d = ReadDefinition(L, 1, "achievements.add");
  return PushOutcome(L, Manager(session, "achievements.add").AddDefinition(std::move(d)));
}

int AddAll(ScriptSession& session, lua_State* L) {
  const std::vector<AchievementDefinition> defs = ReadDefinitions(L, 1, "achievements.add_all");
  return PushOutcome(L, Manager(session, "achievements.add_all").AddDefinitions(defs));
}

int Replace(ScriptSession& session, lua_State* L) {
  std::vector<AchievementDefinition> defs = ReadDefinitions(L, 1, "achievements.replace");
  // ReplaceDefinitions reports no outcome, so the script gets true whenever this line is passed.
  Manager(session, "achievements.replace").ReplaceDefinitions(std::move(defs));
  lua_pushboolean(L, 1);
  return 1;
}

int Definitions(ScriptSession& session, lua_State* L) {
  const std::vector<AchievementDefinition> defs = Manager(session, "achievements.definitions").GetDefinitions();
  lua_createtable(L, static_cast<int>(defs.size()), 0);
  for (size_t i = 0; i < defs.size(); ++i) {
    PushDefinition(L, defs[i]);
    // Lua arrays start at 1, so defs[0] becomes element 1. The call also pops the definition,
    // leaving the array on top for the next round.
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int Unlock(ScriptSession& session, lua_State* L) {
  const uint32_t id = Id(L, 1, "achievements.unlock: id");
  // A missing argument means not silent. Lua's own rule of truth applies, under which the number 0
  // counts as true.
  const bool silent = lua_toboolean(L, 2) != 0;
  // The script receives the manager's result as a number, not as a boolean; even a result of 0 is
  // true in a Lua condition.
  PushInteger(L, static_cast<uint8_t>(Manager(session, "achievements.unlock").Unlock(id, silent)));
  return 1;
}

int IsUnlocked(ScriptSession& session, lua_State* L) {
  const uint32_t id = Id(L, 1, "achievements.is_unlocked: id");
  lua_pushboolean(L, Manager(session, "achievements.is_unlocked").IsUnlocked(id) ? 1 : 0);
  return 1;
}

int UnlockTime(ScriptSession& session, lua_State* L) {
  const uint32_t id = Id(L, 1, "achievements.unlock_time: id");
  const std::optional<uint64_t> time = Manager(session, "achievements.unlock_time").GetUnlockTime(id);
  // nil stands for "no unlock time", which keeps it distinct from a time of 0.
  if (time) {
    PushInteger(L, *time);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int OpenSave(ScriptSession& session, lua_State* L) {
  const auto dir = ResolveWorkPath(session, String(L, 1, "achievements.open_save: dir"), "achievements.open_save");
  const uint32_t title = Id(L, 2, "achievements.open_save: title_id");
  Manager(session, "achievements.open_save").OpenUnlockSave(dir, title);
  return 0;
}

int SetSavePath(ScriptSession& session, lua_State* L) {
  // Without an argument, or with nil, the path stays empty and is passed on that way.
  std::filesystem::path path;
  if (!IsNone(L, 1)) {
    path = ResolveWorkPath(session, String(L, 1, "achievements.set_save_path: path"), "achievements.set_save_path");
  }
  Manager(session, "achievements.set_save_path").SetUnlockSavePath(std::move(path));
  return 0;
}

int LoadUnlocks(ScriptSession& session, lua_State*) {
  Manager(session, "achievements.load_unlocks").LoadUnlocks();
  return 0;
}

int SaveUnlocks(ScriptSession& session, lua_State*) {
  Manager(session, "achievements.save_unlocks").SaveUnlocks();
  return 0;
}

// Manager is called only for its error when no title is running; the listening itself is done by
// the session. Unlisten and Notified make no such check and can be called after the title has
// ended.
int Listen(ScriptSession& session, lua_State*) {
  (void)Manager(session, "achievements.listen");
  session.ListenForUnlocks();
  return 0;
}

int Unlisten(ScriptSession& session, lua_State*) {
  session.StopListeningForUnlocks();
  return 0;
}

int Notified(ScriptSession& session, lua_State* L) {
  const std::vector<uint32_t> ids = session.NotifiedUnlocks();
  PushIntegerArray<uint32_t>(L, ids);
  return 1;
}

// The names on the left are what scripts call, so changing one breaks existing scripts. Bind
// adapts each function to the form Lua calls.
constexpr Function kAchievements[] = {
    {"load", Bind<Load>},
    {"add", Bind<Add>},
    {"add_all", Bind<AddAll>},
    {"replace", Bind<Replace>},
    {"definitions", Bind<Definitions>},
    {"unlock", Bind<Unlock>},
    {"is_unlocked", Bind<IsUnlocked>},
    {"unlock_time", Bind<UnlockTime>},
    {"open_save", Bind<OpenSave>},
    {"set_save_path", Bind<SetSavePath>},
    {"load_unlocks", Bind<LoadUnlocks>},
    {"save_unlocks", Bind<SaveUnlocks>},
    {"listen", Bind<Listen>},
    {"unlisten", Bind<Unlisten>},
    {"notified", Bind<Notified>},
};

}  // namespace

void OpenAchievementBindings(lua_State* L, ScriptSession& session) {
  RegisterTable(L, session, "achievements", kAchievements);
}

}  // namespace orbhost::script
