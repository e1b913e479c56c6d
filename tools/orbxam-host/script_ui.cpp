// ui: the scripted UI system of a title started with title.restart{ui = "scripted"}: what
// IsAvailable answers, answers queued for prompts, and the prompts it was shown.
#include <string>
#include <vector>

#include "refhost/scripted_ui.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

// Raise does not return, so the dereference below it is never reached with null. The session makes
// a new scripted UI for each title that asks for one, so bindings look it up on every call and
// must not keep the reference.
orb::refhost::ScriptedUISystem& Scripted(ScriptSession& session, std::string_view what) {
  orb::refhost::ScriptedUISystem* ui = session.scripted_ui();
  if (ui == nullptr) Raise("{}: the title has no scripted UI (title.restart{{ui = \"scripted\"}})", what);
  return *ui;
}

// Accepts a real boolean only. Lua's own truth rule would take 0 as true and a forgotten argument
// as false.
int Available(ScriptSession& session, lua_State* L) {
  if (lua_type(L, 1) != LUA_TBOOLEAN) Raise("ui.available: expected true or false, got {}", TypeName(L, 1));
  Scripted(session, "ui.available").SetAvailable(lua_toboolean(L, 1) != 0);
  return 0;
}

// Without a table the answer is a default PromptAnswer, and a field that is not given keeps its
// default there too.
orb::ui::PromptAnswer ReadAnswer(lua_State* L, int index) {
  orb::ui::PromptAnswer answer;
  if (IsNone(L, index)) return answer;
  if (lua_type(L, index) != LUA_TTABLE) Raise("ui.answer: expected a table of fields, got {}", TypeName(L, index));
  // The traversal pushes a key and a value, which would shift a relative index such as -1 away
  // from the table.
  const int table = lua_absindex(L, index);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // key at -2, value at -1
    if (lua_type(L, -2) != LUA_TSTRING) Raise("ui.answer: fields are named, got a {} key", TypeName(L, -2));
    // The type check above comes first because Lua's string conversion rewrites a number key in
    // place, which breaks lua_next.
    const std::string key(String(L, -2, "ui.answer"));
    if (key == "dismissed") {
      if (lua_type(L, -1) != LUA_TBOOLEAN) Raise("ui.answer: dismissed is true or false, not {}", TypeName(L, -1));
      answer.dismissed = lua_toboolean(L, -1) != 0;
    } else if (key == "button") {
      // The range is checked before narrowing: 0x100000000 is refused instead of turning into 0.
      answer.button = static_cast<uint32_t>(IntegerIn(L, -1, "ui.answer: button", 0, 0xFFFFFFFFll));
    } else if (key == "text") {
      answer.text = std::string(String(L, -1, "ui.answer: text"));
    } else {
      // A misspelt field raises here; skipped silently, it would queue an answer the script did
      // not mean.
      Raise("ui.answer: unknown field '{}'", key);
    }
    // Drops the value only; lua_next needs the key to find the next pair.
    lua_pop(L, 1);
  }
  return answer;
}

// Looks up the UI before reading the table, so a title without a scripted UI is reported first and
// a bad table queues nothing.
int Answer(ScriptSession& session, lua_State* L) {
  orb::refhost::ScriptedUISystem& ui = Scripted(session, "ui.answer");
  ui.QueueAnswer(ReadAnswer(L, 1));
  return 0;
}

int Prompts(ScriptSession& session, lua_State* L) {
  // Works on a local copy, so the list keeps its length while the tables are built.
  const std::vector<orb::ui::PromptRequest> prompts = Scripted(session, "ui.prompts").Prompts();
  lua_createtable(L, static_cast<int>(prompts.size()), 0);
  for (size_t i = 0; i < prompts.size(); ++i) {
    const orb::ui::PromptRequest& prompt = prompts[i];
    lua_createtable(L, 0, 6);
    PushString(L, prompt.title);
    lua_setfield(L, -2, "title");
    PushString(L, prompt.message);
    lua_setfield(L, -2, "message");
    lua_createtable(L, static_cast<int>(prompt.buttons.size()), 0);
    for (size_t b = 0; b < prompt.buttons.size(); ++b) {
      PushString(L, prompt.buttons[b]);
      // Lua arrays count from 1: buttons[0] here is prompt.buttons[1] in the script.
      lua_rawseti(L, -2, static_cast<lua_Integer>(b + 1));
    }
    lua_setfield(L, -2, "buttons");
    lua_pushboolean(L, prompt.text_input);
    lua_setfield(L, -2, "text_input");
    PushString(L, prompt.default_text);
    lua_setfield(L, -2, "default_text");
    PushInteger(L, prompt.max_text_length);
    lua_setfield(L, -2, "max_text_length");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

// Raises when there is no scripted UI, so a result of 0 does mean that a scripted UI reported no
// open prompt.
int Open(ScriptSession& session, lua_State* L) {
  PushInteger(L, Scripted(session, "ui.open").GetOpenPromptCount());
  return 1;
}

constexpr Function kUi[] = {
    {"available", Bind<Available>},
    {"answer", Bind<Answer>},
    {"prompts", Bind<Prompts>},
    {"open", Bind<Open>},
};

}  // namespace

void OpenUiBindings(lua_State* L, ScriptSession& session) { RegisterTable(L, session, "ui", kUi); }

}  // namespace orbhost::script
