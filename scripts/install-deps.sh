#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Safe to run again:
# packages already present are skipped, and nothing is done when all are there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libfmt-dev libtomlplusplus-dev liblua5.4-dev nettle-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev xvfb xdotool
  iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
