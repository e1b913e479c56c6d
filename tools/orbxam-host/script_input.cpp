// pad and key: the player's side of the scripted input system, attached to titles started with
// input = true. Records are tables of named integer fields; a missing field is 0 (a pad's
// sub-type 1), an unknown one is refused.
#include <cstdint>
#include <span>
#include <string>

#include "refhost/scripted_input.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

namespace input = orb::input;

// One accepted field of a script's table, with its inclusive bounds. ReadFields overwrites
// `value`, so each call builds its own array instead of sharing a constant one.
struct Field {
  const char* name;
  int64_t low;
  int64_t high;
  int64_t value;  // the default, then what the script gave
};

constexpr int64_t kU8 = 0xFF;
constexpr int64_t kU16 = 0xFFFF;
constexpr int64_t kS16Low = -32768;
constexpr int64_t kS16High = 32767;

// Reads the named fields of the optional table at `index` into `fields`.
void ReadFields(lua_State* L, int index, std::string_view what, std::span<Field> fields) {
  // No table at all leaves every default in place, so pad.connect(0) is enough to connect a pad.
  if (IsNone(L, index)) return;
  if (lua_type(L, index) != LUA_TTABLE) Raise("{}: expected a table of named fields, got {}", what, TypeName(L, index));
  // The loop pushes keys and values, which would make a negative index point at another slot.
  const int table = lua_absindex(L, index);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // Checked before the key is read as a string: converting a number key in place would confuse
    // lua_next.
    if (lua_type(L, -2) != LUA_TSTRING) Raise("{}: fields are named, got a {} key", what, TypeName(L, -2));
    const std::string key(String(L, -2, what));
    Field* field = nullptr;
    for (Field& f : fields) {
      if (key == f.name) field = &f;
    }
    if (field == nullptr) Raise("{}: unknown field '{}'", what, key);
    // The field's name goes into the error text: lt = 300 in pad.connect gives "pad.connect: lt:
    // 300 is out of range (0..255)".
    field->value = IntegerIn(L, -1, fmt::format("{}: {}", what, key), field->low, field->high);
    // Drops the value but keeps the key, from which lua_next finds the next entry.
    lua_pop(L, 1);
  }
}

// The bindings call this after reading their arguments, so a bad argument is reported before a
// missing input system.
orb::refhost::ScriptedInputSystem& Input(ScriptSession& session, std::string_view what) {
  orb::refhost::ScriptedInputSystem* scripted = session.scripted_input();
  if (scripted == nullptr) Raise("{}: the title was not started with input = true", what);
  return *scripted;
}

// Users count from 0; the highest accepted is kUserCount - 1.
uint32_t User(lua_State* L, int index, std::string_view what) {
  return static_cast<uint32_t>(IntegerIn(L, index, fmt::format("{}: user", what), 0, input::kUserCount - 1));
}

// The narrowing loses nothing as long as T covers the field's bounds, since ReadFields has already
// refused values outside them. A field with kS16Low..kS16High must therefore be read as int16_t,
// and one with kU8 as uint8_t.
template <class T>
T As(const Field& field) {
  return static_cast<T>(field.value);
}

int Connect(ScriptSession& session, lua_State* L) {
  const uint32_t user = User(L, 1, "pad.connect");
  // The code below picks fields by position, not by name: fields[3] is lt, fields[9] is
  // left_motor. Inserting or moving an entry means renumbering those reads.
  Field fields[] = {{"subtype", 0, kU8, 1},       {"flags", 0, kU16, 0},         {"buttons", 0, kU16, 0},
                    {"lt", 0, kU8, 0},            {"rt", 0, kU8, 0},             {"lx", kS16Low, kS16High, 0},
                    {"ly", kS16Low, kS16High, 0}, {"rx", kS16Low, kS16High, 0},  {"ry", kS16Low, kS16High, 0},
                    {"left_motor", 0, kU16, 0},   {"right_motor", 0, kU16, 0}};
  ReadFields(L, 2, "pad.connect", fields);
  input::HostPadCapabilities caps;
  caps.sub_type = As<uint8_t>(fields[0]);
  caps.flags = As<uint16_t>(fields[1]);
  caps.gamepad = {As<uint16_t>(fields[2]), As<uint8_t>(fields[3]), As<uint8_t>(fields[4]), As<int16_t>(fields[5]),
                  As<int16_t>(fields[6]),  As<int16_t>(fields[7]), As<int16_t>(fields[8])};
  caps.vibration = {As<uint16_t>(fields[9]), As<uint16_t>(fields[10])};
  Input(session, "pad.connect").Connect(user, caps);
  return 0;
}

int Disconnect(ScriptSession& session, lua_State* L) {
  const uint32_t user = User(L, 1, "pad.disconnect");
  Input(session, "pad.disconnect").Disconnect(user);
  return 0;
}

int SetState(ScriptSession& session, lua_State* L) {
  const uint32_t user = User(L, 1, "pad.set_state");
  // The defaults apply anew on each call and nothing is carried over from the last one: a table
  // with just lt = 255 also sends buttons = 0 and centred sticks. Positions differ from those in
  // Connect, as buttons is fields[1] here and fields[2] there.
  Field fields[] = {{"packet", 0, 0xFFFFFFFFll, 0}, {"buttons", 0, kU16, 0},        {"lt", 0, kU8, 0},
                    {"rt", 0, kU8, 0},              {"lx", kS16Low, kS16High, 0}, {"ly", kS16Low, kS16High, 0},
                    {"rx", kS16Low, kS16High, 0},   {"ry", kS16Low, kS16High, 0}};
  ReadFields(L, 2, "pad.set_state", fields);
  input::HostPadState state;
  state.packet_number = As<uint32_t>(fields[0]);
  state.gamepad = {As<uint16_t>(fields[1]), As<uint8_t>(fields[2]),  As<uint8_t>(fields[3]), As<int16_t>(fields[4]),
                   As<int16_t>(fields[5]),  As<int16_t>(fields[6]), As<int16_t>(fields[7])};
  Input(session, "pad.set_state").SetPadState(user, state);
  return 0;
}

int Vibration(ScriptSession& session, lua_State* L) {
  const uint32_t user = User(L, 1, "pad.vibration");
  // An empty result becomes a single nil, otherwise the script gets two numbers, left motor first.
  // Motors at rest are thus 0, 0 and not nil.
  const std::optional<input::HostVibration> vibration = Input(session, "pad.vibration").LastVibration(user);
  if (!vibration) {
    lua_pushnil(L);
    return 1;
  }
  PushInteger(L, vibration->left_motor);
  PushInteger(L, vibration->right_motor);
  return 2;
}

int Fail(ScriptSession& session, lua_State* L) {
  const uint32_t user = User(L, 1, "pad.fail");
  // Stays empty when the script passes nil or nothing, which is distinct from kind 0: SetFailure
  // receives no value in the first case and a value of 0 in the second.
  std::optional<uint8_t> kind;
  if (!IsNone(L, 2)) kind = static_cast<uint8_t>(IntegerIn(L, 2, "pad.fail: kind", 0, 255));
  Input(session, "pad.fail").SetFailure(user, kind);
  return 0;
}

int Push(ScriptSession& session, lua_State* L) {
  const uint32_t user = User(L, 1, "key.push");
  Field fields[] = {{"vk", 0, kU16, 0}, {"unicode", 0, kU16, 0}, {"flags", 0, kU16, 0}, {"hid", 0, kU8, 0}};
  ReadFields(L, 2, "key.push", fields);
  input::HostKeystroke key;
  key.virtual_key = As<uint16_t>(fields[0]);
  // One UTF-16 unit per keystroke: the bound of 0xFFFF refuses a code point such as 0x1F600, which
  // needs two.
  key.unicode = As<char16_t>(fields[1]);
  key.flags = As<uint16_t>(fields[2]);
  key.hid_code = As<uint8_t>(fields[3]);
  Input(session, "key.push").PushKeystroke(user, key);
  return 0;
}

constexpr Function kPad[] = {
    {"connect", Bind<Connect>}, {"disconnect", Bind<Disconnect>}, {"set_state", Bind<SetState>},
    {"vibration", Bind<Vibration>}, {"fail", Bind<Fail>},
};
constexpr Function kKey[] = {{"push", Bind<Push>}};

}  // namespace

// Both tables are registered whether or not the session has a scripted input system. Without one,
// a call with valid arguments raises in Input.
void OpenInputBindings(lua_State* L, ScriptSession& session) {
  RegisterTable(L, session, "pad", kPad);
  RegisterTable(L, session, "key", kKey);
}

}  // namespace orbhost::script
