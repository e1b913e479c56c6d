#!/usr/bin/env bash
# A saved game written by the Windows build of orbxam-host (under Wine) is read back byte for
# byte by the Linux build from the same content root, and one the Linux build wrote by the
# Windows build. Exit 77 (skipped) when a host or Wine is missing.
#   save_round_trip.sh WINDOWS_HOST_EXE LINUX_HOST WINE SOURCE_DIR
set -u
windows_host=$1 linux_host=$2 wine=$3 source_dir=$4

if [[ ! -x $linux_host ]]; then
  echo "skipped: no Linux build of orbxam-host at $linux_host (build the default preset first)"
  exit 77
fi
if [[ -z $wine ]] || ! command -v "$wine" > /dev/null; then
  echo "skipped: Wine is not installed"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orbxam-round-trip.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
scripts=$work/scripts
mkdir -p "$scripts"
cp "$source_dir"/tests/tools/save_round_trip/*.lua "$scripts"/
cp -r "$source_dir"/examples/lib "$scripts"/lib

# A path of this machine as the Windows program sees it (Wine's drive Z: is the root).
windows_path() {
  local converted
  if converted=$(winepath -w "$1" 2> /dev/null) && [[ -n $converted ]]; then
    printf '%s' "$converted"
  else
    printf 'Z:%s' "${1//\//\\}"
  fi
}

# Runs one host: "linux" or "windows", then the work directory and the script.
run() {
  local side=$1 dir=$2 script=$3 output status
  if [[ $side == windows ]]; then
    output=$(timeout 60 "$wine" "$windows_host" run --workdir "$(windows_path "$dir")" "$(windows_path "$script")" 2>&1)
  else
    output=$(timeout 60 "$linux_host" run --workdir "$dir" "$script" 2>&1)
  fi
  status=$?
  output=${output//$'\r'/}
  if [[ $status -ne 0 || $output != *" passed, 0 failed" ]]; then
    echo "FAILED: $side host, $(basename "$script") (status $status):"
    echo "$output"
    return 1
  fi
  echo "$side host, $(basename "$script"): ${output##*$'\n'}"
}

failed=0
for direction in "windows linux" "linux windows"; do
  read -r writer reader <<< "$direction"
  dir=$work/$writer-to-$reader
  mkdir -p "$dir"
  if run "$writer" "$dir" "$scripts/save_write.lua"; then
    run "$reader" "$dir" "$scripts/save_read.lua" || failed=1
  else
    failed=1
  fi
done
exit $failed
