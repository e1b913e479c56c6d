#!/usr/bin/env bash
# Builds the benchmarks (default preset) and prints one table: each row's median ratio of a
# case to its floor, its aim, and whether it meets it. Every row runs in a process of its own,
# pinned to two cores (taskset -c 0,1, or the two in ORB_BENCH_CORES) unless the row is about
# all cores. A program that is not built yet shows its rows as "not built".
#
#   bench/ratios.sh                  # build, then run every row
#   bench/ratios.sh --no-build       # run what is built
#   bench/ratios.sh --row NAME       # that row only (with or without --no-build)
#   ORB_BENCH_CORES=2,3 bench/ratios.sh  # pinned to other cores
#
# The machine may be shared: run it at a quiet moment, and read a row near its aim twice.
set -u
cd "$(dirname "$0")/.."
bench_dir=build/default/bench

build=1
only=""
while (($#)); do
  case "$1" in
    --no-build) build=0 ;;
    --row) only="${2:-}"; shift ;;
    --row=*) only="${1#--row=}" ;;
    *) echo "usage: bench/ratios.sh [--no-build] [--row NAME]" >&2; exit 2 ;;
  esac
  shift
done

if ((build)); then
  if ! { cmake --preset default >/dev/null && cmake --build --preset default -j3 >/dev/null; }; then
    echo "ratios.sh: the build failed" >&2
    exit 1
  fi
fi

# program | row ("*" runs the whole program and takes every row it prints) | cores | rows
# shown while the program is not built
rows=(
  "thunk_bench|thunk vs minimal thunk|2|"
  "thunk_bench|pointer export vs direct|2|"
  "input_bench|*|2|XamInputGetState thunk vs direct scripted pad read"
  "enumerate_bench|XamEnumerate vs memcpy|2|"
  "content_enumerate_bench|saved-game listing vs raw walk|2|"
  "file_shim_bench|ReadFile shim vs pread|2|"
  "socket_bench|*|2|socket_udp_sendto_recvfrom;socket_tcp_send_recv"
  "achievement_unlock_bench|Unlock with its save vs one atomic write|2|"
  "stfs_extract_bench|extraction vs plain copy|2|"
  "stfs_extract_bench|extraction vs copy plus hashing|2|"
  "stfs_extract_bench|extraction vs plain copy (all cores)|all|"
  "stfs_extract_bench|extraction vs parallel copy plus hashing|2|"
  "package_install_bench|package install vs reader extraction|2|"
  "vfs_bench|VFS open and read vs host open and read|2|"
  "vfs_bench|VFS find vs host listing|2|"
)

# Whether `value` meets `aim` ("<=X" or ">=X").
meets() {
  awk -v v="$1" -v aim="$2" 'BEGIN {
    op = substr(aim, 1, 2); x = substr(aim, 3) + 0;
    if (op == "<=") exit !(v + 0 <= x);
    if (op == ">=") exit !(v + 0 >= x);
    exit 1 }'
}

printf '%-48s %8s %7s  %s\n' "row" "median" "aim" "mark"
matched=0
print_row() {  # name median aim
  local mark
  if [[ "$2" == "not built" || "$2" == "failed" ]]; then
    printf '%-48s %8s %7s  %s\n' "$1" "-" "$3" "$2"
    return
  fi
  if meets "$2" "$3"; then mark=pass; else mark=over; fi
  printf '%-48s %8s %7s  %s\n' "$1" "$2" "$3" "$mark"
}

for entry in "${rows[@]}"; do
  IFS='|' read -r program row cores placeholders <<<"$entry"
  if [[ -n "$only" ]]; then
    # A program whose rows are all taken ("*") is run whole for a row of its placeholders.
    if [[ "$row" == "*" ]]; then
      [[ ";$placeholders;" == *";$only;"* ]] || continue
    else
      [[ "$row" == "$only" ]] || continue
    fi
  fi
  binary="$bench_dir/$program"
  if [[ ! -x "$binary" ]]; then
    names="${placeholders:-$row}"
    IFS=';' read -ra list <<<"$names"
    for name in "${list[@]}"; do print_row "$name" "not built" "-"; done
    continue
  fi
  pin=(taskset -c "${ORB_BENCH_CORES:-0,1}")
  [[ "$cores" == "all" ]] && pin=()
  args=()
  [[ "$row" != "*" ]] && args=("--row=$row")
  output=$("${pin[@]}" "$binary" "${args[@]}" 2>/dev/null)
  lines=$(grep -P '^RATIO\t' <<<"$output")
  if [[ -z "$lines" ]]; then
    print_row "${row/#\*/$program}" "failed" "-"
    continue
  fi
  while IFS=$'\t' read -r _ name median aim; do
    [[ -n "$only" && "$name" != "$only" ]] && continue
    print_row "$name" "$median" "$aim"
    matched=1
  done <<<"$lines"
  # What a program says about allocations in its timed loops, or about a row's bound on this
  # machine, goes under its rows.
  grep -iE '^ *(allocations|bound)' <<<"$output" | sed 's/^ */    /'
done
if [[ -n "$only" ]] && ((!matched)); then
  echo "ratios.sh: no row named '$only'" >&2
  exit 2
fi
