// content: the host's side of the content manager, as a host installs packages for the title
// and switches them on and off. Package paths are files of the work directory.
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/endian.h"
#include "base/string_util.h"
#include "host/content_manager.h"
#include "tools/orbxam-host/content_text.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

using orb::xam::InstalledPackage;
using orb::xam::PackageInfo;
using orb::xam::XCONTENT_AGGREGATE_DATA;

// The order matters: the module's title services are reached only after the session has confirmed
// that a title is running.
orb::xam::IContentManager& Manager(ScriptSession& session) {
  if (!session.title_running()) Raise("content: no title is running");
  orb::xam::IContentManager* manager = session.module().title_services()->GetContentManager();
  if (manager == nullptr) Raise("content: the module has no content manager");
  return *manager;
}

// Optional field `key` of the table at `index`: an integer (booleans count as 0 or 1).
std::optional<int64_t> Field(lua_State* L, int index, const char* key, std::string_view what) {
  // The value is pushed here and popped before returning, so the stack is left as it was found.
  // nil gives nullopt, which lets each caller set its own default with value_or.
  lua_getfield(L, index, key);
  std::optional<int64_t> value;
  if (lua_isboolean(L, -1)) {
    value = lua_toboolean(L, -1);
  } else if (!lua_isnil(L, -1)) {
    value = Integer(L, -1, fmt::format("{}: {}", what, key));
  }
  lua_pop(L, 1);
  return value;
}

std::optional<std::string> TextField(lua_State* L, int index, const char* key, std::string_view what) {
  lua_getfield(L, index, key);
  std::optional<std::string> value;
  // The text is copied before the pop, because Lua may free a string once it is off the stack.
  if (!lua_isnil(L, -1)) value = std::string(String(L, -1, fmt::format("{}: {}", what, key)));
  lua_pop(L, 1);
  return value;
}

// A missing argument gives default options, but one of the wrong type raises. Either flag may be
// given as a boolean or an integer: true, 1 and 5 all switch it on.
orb::kernel::InstallOptions Options(lua_State* L, int index, std::string_view what) {
  orb::kernel::InstallOptions options;
  if (IsNone(L, index)) return options;
  if (!lua_istable(L, index)) Raise("{}: options must be a table, not {}", what, TypeName(L, index));
  options.match_running_title = Field(L, index, "match_running_title", what).value_or(0) != 0;
  options.extract = Field(L, index, "extract", what).value_or(0) != 0;
  return options;
}

// Expects the table to be filled on top of the stack; the pushed value moves it to -2, and
// lua_setfield pops the value again.
void SetInteger(lua_State* L, const char* key, uint64_t value) {
  PushInteger(L, value);
  lua_setfield(L, -2, key);
}

void SetText(lua_State* L, const char* key, std::string_view text) {
  PushString(L, text);
  lua_setfield(L, -2, key);
}

// The descriptor holds its numbers in big-endian byte order, so each is converted on the way out.
// ReadDescriptor below is the inverse and uses the same six field names, so a table made here can
// be handed back to content.set_enabled.
void PushDescriptor(lua_State* L, const XCONTENT_AGGREGATE_DATA& d) {
  lua_createtable(L, 0, 6);
  SetInteger(L, "device_id", orb::LoadBe<uint32_t>(d.content.device_id));
  SetInteger(L, "content_type", orb::LoadBe<uint32_t>(d.content.content_type));
  SetText(L, "display_name", orb::string::ToUTF8(DisplayNameOf(d)));
  // A name that fills the whole field has no terminating zero, so the length is bounded by the
  // size of the field.
  SetText(L, "file_name", std::string_view(d.content.file_name, strnlen(d.content.file_name, sizeof d.content.file_name)));
  SetInteger(L, "xuid", orb::LoadBe<uint64_t>(d.xuid_creator));
  SetInteger(L, "title_id", orb::LoadBe<uint32_t>(d.title_id));
}

// Each field may be left out. The defaults are device 1, content type 2, no creator and the
// running title, so a script can identify a package by little more than its file_name.
XCONTENT_AGGREGATE_DATA ReadDescriptor(lua_State* L, int index, std::string_view what) {
  if (!lua_istable(L, index)) Raise("{}: the descriptor must be a table, not {}", what, TypeName(L, index));
  // Starting from all zeros pads short names and supplies the terminator that the copy loop below
  // does not write.
  XCONTENT_AGGREGATE_DATA d{};
  orb::StoreBe<uint32_t>(d.content.device_id, static_cast<uint32_t>(Field(L, index, "device_id", what).value_or(1)));
  orb::StoreBe<uint32_t>(d.content.content_type,
                         static_cast<uint32_t>(Field(L, index, "content_type", what).value_or(2)));
  const std::u16string display = orb::string::ToUTF16(TextField(L, index, "display_name", what).value_or(""));
  // Stops one unit early so that the last stays zero and ends the text. Longer names are cut
  // without an error.
  for (size_t i = 0; i < display.size() && i < orb::xam::kContentDisplayNameUnits - 1; ++i) {
    // display_name is addressed in bytes and a unit takes two, so unit 3 goes to byte 6.
    orb::StoreBe<char16_t>(d.content.display_name + 2 * i, display[i]);
  }
  const std::string file_name = TextField(L, index, "file_name", what).value_or("");
  // Unlike the display name, this may fill its field completely without a terminator;
  // PushDescriptor reads it back on the same terms.
  std::memcpy(d.content.file_name, file_name.data(), std::min(file_name.size(), sizeof d.content.file_name));
  orb::StoreBe<uint64_t>(d.xuid_creator, static_cast<uint64_t>(Field(L, index, "xuid", what).value_or(0)));
  orb::StoreBe<uint32_t>(d.title_id,
                         static_cast<uint32_t>(Field(L, index, "title_id", what).value_or(orb::xam::kRunningTitle)));
  return d;
}

void PushInfo(lua_State* L, const PackageInfo& info) {
  lua_createtable(L, 0, 8);
  SetInteger(L, "title_id", info.title_id);
  SetInteger(L, "content_type", info.content_type);
  lua_createtable(L, 0, static_cast<int>(info.display_names.size()));
  for (const auto& [language, name] : info.display_names) {
    PushString(L, orb::string::ToUTF8(name));
    // The language number itself is the key, so the table can have gaps and scripts should walk it
    // with pairs instead of relying on its length.
    lua_rawseti(L, -2, language);
  }
  lua_setfield(L, -2, "display_names");
  SetText(L, "description", orb::string::ToUTF8(info.description));
  SetText(L, "publisher", orb::string::ToUTF8(info.publisher));
  SetText(L, "content_id", ContentIdHex(info.content_id));
  SetInteger(L, "license_mask", info.license_mask);
  // Scripts get only the size of the thumbnail, not its bytes.
  SetInteger(L, "thumbnail_size", info.thumbnail.size());
}

int Info(ScriptSession& session, lua_State* L) {
  const auto path = ResolveWorkPath(session, String(L, 1, "content.info: path"), "content.info: path");
  const orb::kernel::InstallOptions options = Options(L, 2, "content.info");
  // Passing a null pointer lets the manager tell "no options given" from a table that leaves
  // everything at its default. Install always passes its options.
  auto info = Manager(session).ReadPackageInfo(path, IsNone(L, 2) ? nullptr : &options);
  if (!info) {
    lua_pushnil(L);
    PushString(L, info.error().message);
    return 2;
  }
  PushInfo(L, *info);
  return 1;
}

int Install(ScriptSession& session, lua_State* L) {
  const auto path = ResolveWorkPath(session, String(L, 1, "content.install: path"), "content.install: path");
  const orb::kernel::InstallOptions options = Options(L, 2, "content.install");
  auto installed = Manager(session).InstallPackage(path, &options);
  if (!installed) {
    lua_pushnil(L);
    PushString(L, installed.error().message);
    // A failed install returns four values: nil, the message, and the error's code and value, so a
    // script can test the numbers without matching text.
    PushInteger(L, installed.error().code);
    PushInteger(L, installed.error().value);
    return 4;
  }
  PushDescriptor(L, *installed);
  return 1;
}

int Installed(ScriptSession& session, lua_State* L) {
  // Without an argument the running title is meant; a given id has to fit 32 bits.
  const auto title = IsNone(L, 1) ? orb::xam::kRunningTitle
                                  : static_cast<uint32_t>(IntegerIn(L, 1, "content.installed: title_id", 0, 0xFFFFFFFF));
  const std::vector<InstalledPackage> list = Manager(session).ListInstalledPackages(title);
  lua_createtable(L, static_cast<int>(list.size()), 0);
  for (size_t i = 0; i < list.size(); ++i) {
    lua_createtable(L, 0, 6);
    // Each nested table is built on top of the entry and stored by the lua_setfield that follows,
    // which pops it, so the entry is on top again for the next field.
    PushDescriptor(L, list[i].descriptor);
    lua_setfield(L, -2, "descriptor");
    lua_pushboolean(L, list[i].enabled);
    lua_setfield(L, -2, "enabled");
    lua_pushboolean(L, list[i].in_place);
    lua_setfield(L, -2, "in_place");
    SetInteger(L, "license_mask", list[i].info.license_mask);
    SetText(L, "display_name", orb::string::ToUTF8(DisplayNameOf(list[i].descriptor)));
    PushInfo(L, list[i].info);
    lua_setfield(L, -2, "info");
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int SetEnabled(ScriptSession& session, lua_State* L) {
  const XCONTENT_AGGREGATE_DATA descriptor = ReadDescriptor(L, 1, "content.set_enabled");
  // Only a real boolean is accepted, because Lua treats 0 as true and a script passing 0 to
  // disable a package would enable it.
  if (!lua_isboolean(L, 2)) Raise("content.set_enabled: enabled must be a boolean, not {}", TypeName(L, 2));
  const bool enabled = lua_toboolean(L, 2) != 0;
  std::optional<uint64_t> xuid;
  // A XUID with its top bit set, such as 0xB13EBABEBABEBABE, is a negative integer in Lua. The
  // cast keeps its 64 bits, so no range check is made.
  if (!IsNone(L, 3)) xuid = static_cast<uint64_t>(Integer(L, 3, "content.set_enabled: xuid"));
  auto done = Manager(session).SetPackageEnabled(descriptor, enabled, xuid);
  if (!done) {
    lua_pushnil(L);
    PushString(L, done.error().message);
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

int Listen(ScriptSession& session, lua_State* L) {
  ScriptSession::ContentWatch& watch = session.content_watch();
  // The old listener has to go first: emplace evaluates its argument before destroying the old
  // value, so for a moment both would be registered and a change could count twice.
  watch.listener.reset();
  // The callback holds its own copy of the changes handle and does not refer to the session. The
  // count is not reset here, so a script should compare it with an earlier reading.
  watch.listener.emplace(Manager(session).AddChangeListener([changes = watch.changes] { ++*changes; }));
  (void)L;
  return 0;
}

// Reads the session's counter without asking for the manager, so it also works when no title is
// running.
int Changes(ScriptSession& session, lua_State* L) {
  PushInteger(L, static_cast<uint64_t>(session.content_watch().changes->load()));
  return 1;
}

constexpr Function kContent[] = {
    {"info", &Bind<Info>},
    {"install", &Bind<Install>},
    {"installed", &Bind<Installed>},
    {"set_enabled", &Bind<SetEnabled>},
    {"listen", &Bind<Listen>},
    {"changes", &Bind<Changes>},
};

}  // namespace

void OpenContentBindings(lua_State* L, ScriptSession& session) { RegisterTable(L, session, "content", kContent); }

}  // namespace orbhost::script
