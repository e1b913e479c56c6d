#!/usr/bin/env bash
# Builds the libraries the Windows x86-64 cross build links against, from the source packages
# Debian ships, as static libraries with the MinGW-w64 cross compiler: {fmt}, toml++, CLI11,
# Lua 5.4, Nettle (hashes only), GoogleTest and SDL2 (the parts the reference host uses). No
# documentation, tests or programs. toml++ is
# compiled from the headers of Debian's libtomlplusplus-dev (the source package's upstream
# tarball is not on the archive).
#
# The result goes to a cache outside the build tree:
#   ${XDG_CACHE_HOME:-~/.cache}/orbxam/mingw-deps/<hash of this script and the source versions>
# A later run with the same script and versions finds it there and builds nothing. The prefix
# is printed as the last line of standard output; progress goes to standard error.
#
# Usage: scripts/build-windows-deps.sh [--print-prefix]
#   --print-prefix   print where the prefix is (or would be) and build nothing
#
# Environment: ORB_WINDOWS_DEPS_CACHE overrides the cache root; ORB_WINDOWS_DEPS_JOBS the
# parallel jobs (default: at most 3).
set -euo pipefail

print_only=0
for arg in "$@"; do
  case "$arg" in
    --print-prefix) print_only=1 ;;
    *) echo "build-windows-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

host=x86_64-w64-mingw32
script="$(readlink -f "${BASH_SOURCE[0]}")"
cache_root="${ORB_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/orbxam/mingw-deps}"
jobs="${ORB_WINDOWS_DEPS_JOBS:-$(( $(nproc 2>/dev/null || echo 2) < 3 ? $(nproc 2>/dev/null || echo 2) : 3 ))}"
source_packages=(fmtlib cli11 lua5.4 nettle googletest libsdl2)
header_packages=(libtomlplusplus-dev)

say() { echo "build-windows-deps: $*" >&2; }

for tool in "$host-gcc-posix" "$host-g++-posix" "$host-ar" "$host-ranlib" cmake ninja dpkg-source; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    say "missing $tool (scripts/install-deps.sh installs the Windows cross toolchain)"
    exit 3
  fi
done

# --- Debian's source packages, through an apt configuration of our own --------------------------
# The machine's apt sources name binary packages only: a private list of the same archives and
# suites with "deb-src" added, and private package lists, leave the system's apt set-up as it is.
apt_dir="$cache_root/apt"
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=$(id -un)")

apt_refresh() {
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache"
  local src
  : > "$apt_dir/sources/debian-src.sources"
  for src in /etc/apt/sources.list.d/*.sources; do
    [ -f "$src" ] || continue
    # Only Debian's own archives.
    grep -q 'deb\.debian\.org' "$src" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$src" >> "$apt_dir/sources/debian-src.sources"
    echo >> "$apt_dir/sources/debian-src.sources"
  done
  if [ ! -s "$apt_dir/sources/debian-src.sources" ]; then
    say "no Debian archive found in /etc/apt/sources.list.d/*.sources"
    exit 4
  fi
  say "reading Debian's source package lists"
  apt-get "${apt_opts[@]}" update -qq >&2
}

# The .dsc file name of a package's candidate version ("" when none).
dsc_of() {
  apt-get "${apt_opts[@]}" source -qq --print-uris "$1" 2>/dev/null |
    grep -o "'[^']*\.dsc'" | tr -d "'" | head -n 1 | sed 's,.*/,,'
}

resolve_versions() {
  versions=()
  local p dsc
  for p in "${source_packages[@]}"; do
    dsc="$(dsc_of "$p")"
    [ -n "$dsc" ] || return 1
    versions+=("$dsc")
  done
  for p in "${header_packages[@]}"; do
    dsc="$(apt-get download --print-uris "$p" 2>/dev/null | grep -o "'[^']*\.deb'" | tr -d "'" | sed 's,.*/,,')"
    [ -n "$dsc" ] || return 1
    versions+=("$dsc")
  done
}

if [ ! -d "$apt_dir/lists" ] || ! resolve_versions; then
  apt_refresh
  resolve_versions || { say "a source package is not to be had: ${source_packages[*]}"; exit 4; }
fi

compiler_version="$("$host-g++-posix" -dumpfullversion)"
key="$( { cat "$script"; printf '%s\n' "${versions[@]}" "$compiler_version"; } | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"

if [ "$print_only" -eq 1 ] || [ -f "$prefix/.complete" ]; then
  [ "$print_only" -eq 1 ] || say "cached: $prefix"
  echo "$prefix"
  exit 0
fi

# --- build ----------------------------------------------------------------------------------------
started=$(date +%s)
work="$(mktemp -d "$cache_root/.work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage" "$work/src"

fetch() {  # unpacks a source package into $work/src/<package>; prints the directory
  local package="$1" dir="$work/src/$1"
  mkdir -p "$dir"
  ( cd "$dir" && apt-get "${apt_opts[@]}" source -qq "$package" >/dev/null 2>&1 ) ||
    ( apt_refresh && cd "$dir" && apt-get "${apt_opts[@]}" source -qq "$package" >/dev/null ) >&2
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

toolchain="$work/toolchain.cmake"
cat > "$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host "$stage")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

cmake_build() {  # source dir, then extra cache entries
  local src="$1"
  shift
  cmake -S "$src" -B "$src/.build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON --no-warn-unused-cli "$@" >/dev/null
  cmake --build "$src/.build" -j "$jobs" >/dev/null
  cmake --install "$src/.build" >/dev/null
}

say "building into $prefix (jobs: $jobs)"

src="$(fetch fmtlib)"
say "fmt: ${src##*/}"
cmake_build "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON

# toml++: its implementation compiled once into a static library, as Debian's own build does
# for its shared one.
say "toml++: ${versions[-1]}"
mkdir -p "$work/src/toml"
( cd "$work/src/toml" && apt-get -o "APT::Sandbox::User=$(id -un)" download -qq libtomlplusplus-dev >&2 && dpkg-deb -x ./*.deb root )
mkdir -p "$stage/include" "$stage/lib/cmake/tomlplusplus"
cp -r "$work/src/toml/root/usr/include/toml++" "$stage/include/"
printf '#define TOML_IMPLEMENTATION\n#include <toml++/toml.h>\n' > "$work/src/toml/toml.cpp"
"$host-g++-posix" -std=c++17 -O2 -DTOML_HEADER_ONLY=0 -I"$stage/include" -c "$work/src/toml/toml.cpp" \
  -o "$work/src/toml/toml.o"
"$host-ar" rcs "$stage/lib/libtomlplusplus.a" "$work/src/toml/toml.o"
cat > "$stage/lib/cmake/tomlplusplus/tomlplusplusConfig.cmake" <<'EOF'
get_filename_component(_toml_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus STATIC IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    IMPORTED_LOCATION "${_toml_prefix}/lib/libtomlplusplus.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_toml_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=0")
endif()
unset(_toml_prefix)
EOF

src="$(fetch cli11)"
say "CLI11: ${src##*/}"
cmake_build "$src" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF \
  -DCLI11_SINGLE_FILE=OFF

src="$(fetch googletest)"
say "GoogleTest: ${src##*/}"
cmake_build "$src" -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF -Dgtest_build_samples=OFF \
  -Dgmock_build_tests=OFF

# Lua: the library part of the interpreter's sources, compiled directly (the package's own build
# makes shared objects with libtool).
src="$(fetch lua5.4)"
say "Lua: ${src##*/}"
lua_version="$(sed -n 's/^#define LUA_VERSION_RELEASE_NUM.*//p;s/^#define LUA_VERSION_MAJOR\s*"\([0-9]*\)".*/\1/p;s/^#define LUA_VERSION_MINOR\s*"\([0-9]*\)".*/.\1/p;s/^#define LUA_VERSION_RELEASE\s*"\([0-9]*\)".*/.\1/p' "$src/src/lua.h" | tr -d '\n')"
mkdir -p "$src/.build" "$stage/include/lua5.4" "$stage/lib/pkgconfig"
lua_objects=()
for c in "$src"/src/*.c; do
  case "${c##*/}" in lua.c | luac.c) continue ;; esac
  lua_objects+=("$src/.build/$(basename "$c" .c).o")
done
for o in "${lua_objects[@]}"; do
  echo "$src/src/$(basename "$o" .o).c $o"
done | xargs -P "$jobs" -n 2 sh -c "$host-gcc-posix -O2 -std=gnu99 -DLUA_COMPAT_5_3 -c \"\$0\" -o \"\$1\""
"$host-ar" rcs "$stage/lib/liblua5.4.a" "${lua_objects[@]}"
cp "$src"/src/{lua.h,luaconf.h,lualib.h,lauxlib.h} "$stage/include/lua5.4/"
cp "$src/src/lua.hpp" "$stage/include/lua5.4/" 2>/dev/null || true
cat > "$stage/lib/pkgconfig/lua5.4.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include/lua5.4

Name: Lua
Description: Lua language engine (static, $host)
Version: ${lua_version:-5.4}
Libs: -L\${libdir} -llua5.4
Cflags: -I\${includedir}
EOF

# Nettle: the hash and cipher library alone (no public-key part, so no GMP).
src="$(fetch nettle)"
say "Nettle: ${src##*/}"
(
  cd "$src"
  mkdir -p .build
  cd .build
  ../configure --host="$host" --prefix="$stage" --libdir="$stage/lib" --enable-static --disable-shared \
    --disable-public-key --disable-documentation --disable-openssl --disable-gcov \
    CC="$host-gcc-posix" AR="$host-ar" RANLIB="$host-ranlib" >/dev/null
  make -j "$jobs" libnettle.a >/dev/null
  make install-headers install-static install-pkgconfig >/dev/null 2>&1 ||
    { make install-headers >/dev/null && install -m 644 libnettle.a "$stage/lib/" &&
      install -m 644 nettle.pc "$stage/lib/pkgconfig/"; }
) >&2

# SDL2: game controllers (their rumble goes through the joystick drivers, so no haptic part)
# with the virtual joystick driver, events, and video for the keyboard window and message
# boxes. No audio, renderer, GL, Vulkan, sensors, power, locale or SDL2main. A static library:
# the programs carry it, so nothing has to sit beside them.
src="$(fetch libsdl2)"
say "SDL2: ${src##*/}"
cmake_build "$src" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON \
  -DSDL2_DISABLE_UNINSTALL=ON -DSDL_CCACHE=OFF -DSDL_AUDIO=OFF -DSDL_RENDER=OFF -DSDL_HAPTIC=OFF \
  -DSDL_POWER=OFF -DSDL_FILESYSTEM=OFF -DSDL_SENSOR=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF \
  -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF -DSDL_RENDER_D3D=OFF -DSDL_WASAPI=OFF \
  -DSDL_DISKAUDIO=OFF -DSDL_DUMMYAUDIO=OFF -DSDL_OFFSCREEN=OFF -DSDL_HIDAPI=ON -DSDL_VIRTUAL_JOYSTICK=ON
# Its own package description makes a GUI program (-mwindows) around SDL2main; the programs
# here are console programs with their own main, linking the static library's system libraries.
sdl_version="$(sed -n 's/^Version: *//p' "$stage/lib/pkgconfig/sdl2.pc")"
cat > "$stage/lib/pkgconfig/sdl2.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: sdl2
Description: Simple DirectMedia Layer (static, $host)
Version: ${sdl_version:-2}
Libs: -L\${libdir} -lSDL2 -luser32 -lgdi32 -lwinmm -limm32 -lole32 -loleaut32 -lversion -luuid -ladvapi32 -lsetupapi -lshell32 -ldinput8
Cflags: -I\${includedir}/SDL2 -DSDL_MAIN_HANDLED
EOF

# Installed package descriptions name the staging directory: point them at the prefix they end
# up in (text files only: a library that holds the path keeps it, as its length must stay).
find "$stage" -type f \( -name '*.cmake' -o -name '*.pc' \) -exec grep -lF "$stage" {} + |
  while read -r f; do sed -i "s|$stage|$prefix|g" "$f"; done
printf '%s\n' "${versions[@]}" > "$stage/VERSIONS"
touch "$stage/.complete"
[ -f "$prefix/.complete" ] || rm -rf "$prefix"
if ! mv -T "$stage" "$prefix" 2>/dev/null; then
  [ -f "$prefix/.complete" ] || { say "cannot move the result to $prefix"; exit 5; }
fi
say "built in $(( $(date +%s) - started )) s"
echo "$prefix"
