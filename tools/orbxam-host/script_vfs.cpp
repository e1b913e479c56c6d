// vfs: files as the title sees them, through the host's virtual file system (guest paths such
// as "save:\progress.dat" or "game:\data\level1.bin"). This is the file I/O a title does with
// its kernel file calls; the paths never reach the host disk outside the mounted devices.
#include <vector>

#include "host/file_system.h"
#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost::script {
namespace {

using orb::kernel::CreateDisposition;
using orb::kernel::FileOpenRequest;

constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;

// Pushes nil and the error's message.
int Failure(lua_State* L, const orb::Error& error) {
  lua_pushnil(L);
  PushString(L, error.message);
  return 2;
}

int Write(ScriptSession& session, lua_State* L) {
  const std::string path(String(L, 1, "vfs.write: path"));
  const std::string_view data = String(L, 2, "vfs.write: data");
  FileOpenRequest request;
  request.disposition = CreateDisposition::kOverwriteIf;
  request.desired_access = kGenericWrite;
  auto file = session.host().vfs.OpenFile(path, request);
  if (!file) return Failure(L, file.error());
  auto written = (*file)->WriteAt(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
  if (!written) return Failure(L, written.error());
  if (auto flushed = (*file)->Flush(); !flushed) return Failure(L, flushed.error());
  lua_pushboolean(L, 1);
  return 1;
}

int Read(ScriptSession& session, lua_State* L) {
  const std::string path(String(L, 1, "vfs.read: path"));
  FileOpenRequest request;
  request.disposition = CreateDisposition::kOpen;
  request.desired_access = kGenericRead;
  auto file = session.host().vfs.OpenFile(path, request);
  if (!file) return Failure(L, file.error());
  std::vector<uint8_t> bytes((*file)->GetSize());
  auto read = (*file)->ReadAt(bytes, 0);
  if (!read) return Failure(L, read.error());
  lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()), *read);
  return 1;
}

int List(ScriptSession& session, lua_State* L) {
  const std::string path(String(L, 1, "vfs.list: directory"));
  auto entries = session.host().vfs.FindEntries(path, "*");
  if (!entries) return Failure(L, entries.error());
  lua_createtable(L, static_cast<int>(entries->size()), 0);
  for (size_t i = 0; i < entries->size(); ++i) {
    PushString(L, (*entries)[i].name);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

constexpr Function kVfs[] = {
    {"write", &Bind<Write>},
    {"read", &Bind<Read>},
    {"list", &Bind<List>},
};

}  // namespace

void OpenGuestFileBindings(lua_State* L, ScriptSession& session) { RegisterTable(L, session, "vfs", kVfs); }

}  // namespace orbhost::script
