// fs: host files of the work directory. Paths are relative to the work directory with '/'
// separators; a path that would leave it (an absolute path, "..", a symbolic link pointing
// outside) is refused before anything is touched.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "tools/orbxam-host/script_bindings.h"
#include "tools/orbxam-host/script_lua.h"
#include "tools/orbxam-host/script_session.h"
#include "base/string_util.h"
#include "base/platform/remove_tree.h"

namespace orbhost::script {

namespace {

namespace fs = std::filesystem;

// Compares text alone, so both paths must already be canonical. With root /w, /w/a gives "a" and
// passes, /x gives "../x" and is refused, and /w itself gives "." and counts as inside. Paths
// without a common root, such as two drives, give an empty result.
bool Inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return false;
  const auto first = relative.begin();
  return first == relative.end() || *first != "..";
}

}  // namespace

// The first pass works on the text alone: "a/../b" leaves b, while "a/../../b" raises at the
// second "..". An empty text or "." yields the work directory itself, so a caller that must not
// act on it has to check, as Remove does. The path need not exist.
fs::path ResolveWorkPath(ScriptSession& session, std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) Raise("{}: the path contains a NUL byte", what);
  if (text.find('\\') != std::string_view::npos) Raise("{}: '{}': separate path components with '/'", what, text);
  if (!text.empty() && text.front() == '/') Raise("{}: '{}' leaves the work directory (absolute path)", what, text);
  // ".." steps back within the path; one that would step above the work directory leaves it.
  std::vector<std::string_view> components;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view component = text.substr(start, end - start);
    if (component == "..") {
      if (components.empty()) Raise("{}: '{}' leaves the work directory", what, text);
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    // At the last component `end` is the text's size, so this steps past it and ends the loop. An
    // empty text still makes one pass, with an empty component that is dropped.
    start = end + 1;
  }
  fs::path path = session.work_dir();
  for (const std::string_view component : components) path /= orb::string::to_path(component);
  // Symbolic links on the way may point anywhere: judge where the path really leads.
  std::error_code ec;
  // The work directory may itself lie behind a link. Without resolving it as well, `real` and
  // `root` would differ in form and Inside would refuse valid paths. The weak form accepts
  // components that do not exist yet, which fs.write and fs.mkdir need.
  const fs::path root = fs::weakly_canonical(session.work_dir(), ec);
  if (ec) Raise("{}: the work directory is gone: {}", what, ec.message());
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) Raise("{}: '{}': {}", what, text, ec.message());
  if (!Inside(real, root)) Raise("{}: '{}' leaves the work directory (through a symbolic link)", what, text);
  // The path as named, not `real`: fs.remove on a link must reach the link rather than its target.
  return path;
}

namespace {

// Compares file identity rather than text, so a link to the work directory counts as the root too.
// When the comparison fails, as for a missing path, the answer is false.
bool IsRoot(ScriptSession& session, const fs::path& path) {
  std::error_code ec;
  return fs::equivalent(path, session.work_dir(), ec);
}

int Write(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.write: path"), "fs.write");
  const std::string_view data = String(L, 2, "fs.write: data");
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes what is still buffered, so a full disk may show up just here; the test has to
  // come after it. A failed open leaves the stream failed as well and ends in the same error.
  out.close();
  if (!out) Raise("fs.write: cannot write '{}'", String(L, 1, "path"));
  return 0;
}

int Read(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.read: path"), "fs.read");
  std::error_code ec;
  // A missing path or a directory gives nil rather than an error, which a script can tell from the
  // "" of an empty file.
  if (!fs::is_regular_file(path, ec)) {
    lua_pushnil(L);
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Raise("fs.read: cannot read '{}'", String(L, 1, "path"));
  PushString(L, data);
  return 1;
}

int Exists(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.exists: path"), "fs.exists");
  std::error_code ec;
  lua_pushboolean(L, fs::exists(path, ec));
  return 1;
}

int Size(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.size: path"), "fs.size");
  std::error_code ec;
  const bool file = fs::is_regular_file(path, ec);
  const uintmax_t size = file ? fs::file_size(path, ec) : 0;
  // The file can vanish between the two calls. file_size then sets `ec` and returns the largest
  // uintmax_t, which would reach the script as -1.
  if (!file || ec) {
    lua_pushnil(L);
  } else {
    lua_pushinteger(L, static_cast<lua_Integer>(size));
  }
  return 1;
}

int IsDir(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.isdir: path"), "fs.isdir");
  std::error_code ec;
  lua_pushboolean(L, fs::is_directory(path, ec));
  return 1;
}

int List(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.list: path"), "fs.list");
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    lua_pushnil(L);
    return 1;
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
    names.push_back(orb::string::PathToUTF8(entry.path().filename()));
  }
  // Directory iteration has no specified order; sorting gives scripts a stable one. It compares
  // bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  lua_createtable(L, static_cast<int>(names.size()), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    PushString(L, names[i]);
    // Lua lists start at 1, so names[0] goes to index 1. The table sits just below the pushed
    // name.
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int MakeDir(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.mkdir: path"), "fs.mkdir");
  // A directory that already exists is no error; a plain file in its place throws.
  fs::create_directories(path);
  return 0;
}

int Remove(ScriptSession& session, lua_State* L) {
  const fs::path path = ResolveWorkPath(session, String(L, 1, "fs.remove: path"), "fs.remove");
  if (IsRoot(session, path)) Raise("fs.remove: refusing to remove the work directory itself");
  // Symbolic links and junctions go themselves, never what they point to.
  const auto removed = orb::platform::RemoveTree(path);
  // A path that is already gone is not an error: the script gets false. Other failures throw with
  // the path and the system's reason.
  if (!removed && removed.error() != ENOENT) {
    throw fs::filesystem_error("fs.remove", path, std::error_code(removed.error(), std::generic_category()));
  }
  lua_pushboolean(L, removed && *removed > 0);
  return 1;
}

int Root(ScriptSession& session, lua_State* L) {
  // Links are left unresolved here, so the result can differ from the canonical root that
  // ResolveWorkPath compares against.
  PushString(L, orb::string::PathToUTF8(fs::absolute(session.work_dir()).lexically_normal()));
  return 1;
}

constexpr Function kFs[] = {
    {"write", &Bind<Write>}, {"read", &Bind<Read>},       {"exists", &Bind<Exists>}, {"size", &Bind<Size>},
    {"isdir", &Bind<IsDir>}, {"list", &Bind<List>},       {"mkdir", &Bind<MakeDir>}, {"remove", &Bind<Remove>},
    {"root", &Bind<Root>},
};

}  // namespace

void OpenFileBindings(lua_State* L, ScriptSession& session) { RegisterTable(L, session, "fs", kFs); }

}  // namespace orbhost::script
