#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again:
# packages already present are skipped, and nothing is done when all are there.
#
# Options:
#   --no-windows   skip the optional Windows cross toolchain and Wine
set -euo pipefail

windows=1
for arg in "$@"; do
  case "$arg" in
    --no-windows) windows=0 ;;
    *) echo "install-deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config
  libfmt-dev libtomlplusplus-dev liblua5.4-dev nettle-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev xvfb xdotool
  iproute2
  tmux xfonts-base x11-utils
)

# The Windows x86-64 build: the MinGW-w64 cross compiler (POSIX threads model) and Wine to
# run its console programs headless. dpkg-dev and xz-utils unpack Debian's source packages,
# m4 is needed by the build of one of the cross-built libraries (scripts/build-windows-deps.sh).
windows_packages=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  dpkg-dev xz-utils m4
)

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

missing_of() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      printf '%s\n' "$p"
    fi
  done
}

updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    "${sudo[@]}" apt-get update -qq
    updated=1
  fi
}

mapfile -t missing < <(missing_of "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt_update
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- optional: the Windows cross build ----------------------------------------------------
# Never fails the Linux set-up: when the packages cannot be had, the Windows suite is skipped
# by the test command with a message saying so.
if [ "$windows" -eq 1 ]; then
  mapfile -t missing < <(missing_of "${windows_packages[@]}")
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing (Windows cross build): ${missing[*]}" >&2
    if ! { apt_update && "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
      echo "install-deps.sh: the Windows cross toolchain or Wine could not be installed;" \
           "the Windows build and its tests will be skipped" >&2
    fi
  fi
fi
exit 0
