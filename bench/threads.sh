#!/usr/bin/env bash
# How zenthra's threads fit the machine they get, for one or more zenthra
# programs measured alike (runs of the programs take turns, so that a change
# in the machine's load falls on all of them), one column each:
#   idle   scenegen sphere20lens at full size (16,000 x 8,000), median of
#          --runs: wall and CPU time at -j 1 and -j 8, and with perf the share
#          of the -j 8 profile that threads spend polling for work
#   busy   sphere20lens at 0.35 beside 16 busy loops of equal priority, in
#          the script's own session (with the kernel's autogroups, loops of
#          other sessions would share the machine by session, so that no
#          thread count could get zenthra more of it): wall at -j 8 and -j 1
#   build  the same beside a parallel build of this project (make -j 16 of a
#          clean copy, started again whenever it ends): wall at -j 8 and -j 1
#   quota  the same in a cgroup limited to 2 CPUs (cgroup v1 cpu controller or
#          v2 cpu.max; root only): wall and CPU at the default -j and at -j 2
#   stream big20lens at 0.3, -j 1 -o -: when the first MiB of the panorama
#          arrives, and the whole run
#   many   sphere20lens at 0.35: CPU at -j 256 and -j 8, and the most threads
#          that /proc/PID/status showed at -j 256, read every 10 ms
# The table gives each target beside: polling under 5 % of the -j 8 profile,
# CPU at -j 8 at most 1.7 times that of -j 1; -j 8 no slower than -j 1 beside
# the busy loops and beside the build; in the quota, the default -j within
# 10 % of -j 2; the first MiB before half of the run; -j 256 at most 1.2 times
# the CPU of -j 8, and at most 2 x processors + 4 threads. Wall time at -j 8
# is compared between the columns.
#
# Not a test and not in CI: at full size it takes some tens of minutes.
# Measure on a quiet machine (the script prints the load average before and
# after).
#
#   bash bench/threads.sh ZENTHRA... [--scenes DIR] [--out DIR] [--runs N]
#                         [--only "idle busy build quota stream many"]
#
#   ZENTHRA        zenthra programs to compare (paths)
#   --scenes DIR   where the scenes are, made with this build's scenegen when
#                  missing: DIR/s20, DIR/s20_035, DIR/b20_03 (default
#                  /tmp/zenthra-scenes); they are only read
#   --out DIR      outputs and the copy of the project for the build
#                  (default /tmp/zenthra-threads)
#   --runs N       runs of each measure; the table takes the median (default 3)
#   --only LIST    only these parts
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scenes=/tmp/zenthra-scenes
out=/tmp/zenthra-threads
runs=3
only="idle busy build quota stream many"
bins=()
while [ $# -gt 0 ]; do
  case "$1" in
    --scenes) scenes=$2; shift ;;
    --out) out=$2; shift ;;
    --runs) runs=$2; shift ;;
    --only) only=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "threads.sh: unknown option $1" >&2; exit 2 ;;
    *) bins+=("$(realpath "$1")") ;;
  esac
  shift
done
[ ${#bins[@]} -gt 0 ] || { echo "threads.sh: name the zenthra programs to measure" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "threads.sh: needs /usr/bin/time (apt-get install time)" >&2; exit 2; }
mkdir -p "$out"
nproc=$(nproc)
wants() { [[ " $only " == *" $1 "* ]]; }

# The scenes, made when missing.
scene() { # folder preset scale
  if [ ! -f "$scenes/$1/scene.txt" ]; then
    local gen=$root/build/tools/scenegen
    [ -x "$gen" ] || { echo "threads.sh: build the project first (for $gen)" >&2; exit 2; }
    "$gen" "$2" --scale "$3" --out "$scenes/$1" > /dev/null
  fi
  echo "$scenes/$1/scene.txt"
}
wants idle && full=$(scene s20 sphere20lens 1)
small=$(scene s20_035 sphere20lens 0.35)
wants stream && big=$(scene b20_03 big20lens 0.3)

# One run: "wall cpu" in seconds, or "fail".
run() { # bin jobs script [prefix...]
  local bin=$1 j=$2 script=$3 t=$out/time.txt
  shift 3
  local jopt=(-j "$j")
  [ "$j" = default ] && jopt=()
  if "$@" /usr/bin/time -f "%e %U %S" -o "$t" "$bin" -c -q "${jopt[@]}" -o "$out/pano.tif" "$script" \
    > /dev/null 2>&1; then
    awk '{ printf "%.2f %.2f\n", $1, $2 + $3 }' "$t"
  else
    echo fail
  fi
}

# Median of a list of numbers.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "-" }'; }

declare -A result # [measure,bin index] = value
note() { result["$1,$2"]=$3; }

# Each measure `runs` times for every program, the programs taking turns;
# stores the medians of wall and CPU as NAME.wall and NAME.cpu.
measure() { # name jobs script [prefix...]
  local name=$1 j=$2 script=$3
  shift 3
  declare -A walls cpus
  for ((r = 0; r < runs; r++)); do
    for i in "${!bins[@]}"; do
      res=$(run "${bins[$i]}" "$j" "$script" "$@")
      [ "$res" = fail ] && { echo "threads.sh: ${bins[$i]} -j $j $script failed" >&2; continue; }
      read -r w c <<< "$res"
      walls[$i]+=" $w"
      cpus[$i]+=" $c"
    done
  done
  for i in "${!bins[@]}"; do
    note "$name.wall" "$i" "$(echo "${walls[$i]:-}" | median)"
    note "$name.cpu" "$i" "$(echo "${cpus[$i]:-}" | median)"
  done
}

# The share of a -j 8 profile in the functions where threads poll for work.
polling_share() { # bin script
  command -v perf > /dev/null || { echo -; return; }
  local data=$out/perf.data
  perf record -q -e cpu-clock -F 999 -o "$data" -- "$1" -c -q -j 8 -o "$out/pano.tif" "$2" \
    > /dev/null 2>&1 || { echo -; return; }
  perf report -i "$data" --stdio --sort sym 2> /dev/null |
    awk '/^ +[0-9.]+%/ && /may_poll|poll_until|::worker|sleep_until_changed|sleep_idle|clock_gettime/ {
           sub("%", "", $1); s += $1 } END { printf "%.1f\n", s }'
}

# Starts a command in a session of its own; its process group is the pid.
started=()
start_group() { setsid "$@" > /dev/null 2>&1 & started+=($!); }
end_groups() {
  for g in "${started[@]}"; do kill -TERM -- "-$g" 2> /dev/null || true; done
  for g in "${started[@]}"; do wait "$g" 2> /dev/null || true; done
  started=()
}
cgroup=
end_cgroup() {
  [ -n "$cgroup" ] || return 0
  # Its processes have ended: the runs wait for theirs.
  rmdir "$cgroup" 2> /dev/null || true
  cgroup=
}
loops=()
end_loops() { [ ${#loops[@]} -eq 0 ] || kill "${loops[@]}" 2> /dev/null || true; }
trap 'end_loops; end_groups; end_cgroup' EXIT

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

if wants idle; then
  measure idle1 1 "$full"
  measure idle8 8 "$full"
  for i in "${!bins[@]}"; do note poll "$i" "$(polling_share "${bins[$i]}" "$full")"; done
fi

if wants busy; then
  loops=()
  for ((k = 0; k < 16; k++)); do
    sh -c 'while :; do :; done' &
    loops+=($!)
  done
  measure busy8 8 "$small"
  measure busy1 1 "$small"
  kill "${loops[@]}"
  wait "${loops[@]}" 2> /dev/null || true
  loops=()
fi

if wants build; then
  copy=$out/project
  rm -rf "$copy"
  mkdir -p "$copy"
  git -C "$root" archive HEAD | tar -x -C "$copy"
  start_group sh -c "cd '$copy' && while :; do rm -rf b && cmake -S . -B b -DZENTHRA_BENCH=OFF > /dev/null &&
    make -C b -j 16 > /dev/null 2>&1; done"
  sleep 20 # past the configure step
  measure build8 8 "$small"
  measure build1 1 "$small"
  end_groups
  rm -rf "$copy"
fi

if wants quota; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "threads.sh: quota needs root (a cgroup of its own); skipped" >&2
  else
    if [ -d /sys/fs/cgroup/cpu ] && [ -f /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
      cgroup=/sys/fs/cgroup/cpu/zenthra-threads-$$
      mkdir "$cgroup"
      echo 100000 > "$cgroup/cpu.cfs_period_us"
      echo 200000 > "$cgroup/cpu.cfs_quota_us"
      procs=$cgroup/tasks
    else
      cgroup=/sys/fs/cgroup/zenthra-threads-$$
      mkdir "$cgroup"
      echo "200000 100000" > "$cgroup/cpu.max"
      procs=$cgroup/cgroup.procs
    fi
    # The run moves itself into the cgroup before it starts zenthra.
    # shellcheck disable=SC2016 # expanded by that shell
    inside=(sh -c 'echo $$ > "$0" && exec "$@"' "$procs")
    measure quotad default "$small" "${inside[@]}"
    measure quota2 2 "$small" "${inside[@]}"
    end_cgroup
  fi
fi

if wants stream; then
  for ((r = 0; r < runs; r++)); do
    for i in "${!bins[@]}"; do
      t0=$(date +%s.%N)
      "${bins[$i]}" -c -q -j 1 -o - "$big" 2> /dev/null |
        { head -c 1048576 > /dev/null; date +%s.%N > "$out/first.txt"; cat > /dev/null; }
      t1=$(date +%s.%N)
      first=$(awk -v a="$t0" '{ printf "%.2f", $1 - a }' "$out/first.txt")
      firsts[i]+=" $first"
      totals[i]+=" $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')"
    done
  done
  for i in "${!bins[@]}"; do
    note stream.first "$i" "$(echo "${firsts[$i]}" | median)"
    note stream.total "$i" "$(echo "${totals[$i]}" | median)"
  done
fi

if wants many; then
  measure many256 256 "$small"
  measure many8 8 "$small"
  for i in "${!bins[@]}"; do
    "${bins[$i]}" -c -q -j 256 -o "$out/pano.tif" "$small" > /dev/null 2>&1 &
    pid=$!
    most=0
    while kill -0 "$pid" 2> /dev/null; do
      n=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2> /dev/null || echo 0)
      [ "${n:-0}" -gt "$most" ] && most=$n
      sleep 0.01
    done
    wait "$pid" || true
    note threads "$i" "$most"
  done
fi

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$out/pano.tif" "$out/time.txt" "$out/first.txt" "$out/perf.data"

# The table: one row per measure, one column per program, the target last.
get() { echo "${result["$1,$2"]:--}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
row() { # label target function args...: the function's value for each program
  local label=$1 target=$2
  shift 2
  printf "%-44s" "$label"
  for i in "${!bins[@]}"; do printf " %12s" "$("$@" "$i")"; done
  printf "   %s\n" "$target"
}
printf "%-44s" "programs:"
for i in "${!bins[@]}"; do printf " %12s" "($((i + 1)))"; done
echo
for i in "${!bins[@]}"; do echo "  ($((i + 1))) ${bins[$i]}"; done
col() { get "$1" "$2"; }
div() { ratio "$(get "$1" "$3")" "$(get "$2" "$3")"; }
share() { # first total i: first / total in %
  awk -v a="$(get "$1" "$3")" -v b="$(get "$2" "$3")" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.0f%%", 100 * a / b }'
}
if wants idle; then
  row "sphere20lens full, -j 1: wall s" "" col idle1.wall
  row "sphere20lens full, -j 1: CPU s" "" col idle1.cpu
  row "sphere20lens full, -j 8: wall s" "(1) vs (2): within 5 %" col idle8.wall
  row "sphere20lens full, -j 8: CPU s" "" col idle8.cpu
  row "  CPU -j 8 / CPU -j 1" "<= 1.7" div idle8.cpu idle1.cpu
  row "  polling, % of the -j 8 profile" "< 5" col poll
fi
if wants busy; then
  row "0.35 beside 16 busy loops, -j 8: wall s" "" col busy8.wall
  row "0.35 beside 16 busy loops, -j 1: wall s" "" col busy1.wall
  row "  wall -j 8 / wall -j 1" "<= 1" div busy8.wall busy1.wall
fi
if wants build; then
  row "0.35 beside make -j 16, -j 8: wall s" "" col build8.wall
  row "0.35 beside make -j 16, -j 1: wall s" "" col build1.wall
  row "  wall -j 8 / wall -j 1" "<= 1" div build8.wall build1.wall
fi
if wants quota && [ "$(get quotad.wall 0)" != - ]; then
  row "0.35 in 2 CPUs, default -j: wall s" "" col quotad.wall
  row "0.35 in 2 CPUs, default -j: CPU s" "" col quotad.cpu
  row "0.35 in 2 CPUs, -j 2: wall s" "" col quota2.wall
  row "0.35 in 2 CPUs, -j 2: CPU s" "" col quota2.cpu
  row "  wall default / wall -j 2" "<= 1.1" div quotad.wall quota2.wall
  row "  CPU default / CPU -j 2" "<= 1.1" div quotad.cpu quota2.cpu
fi
if wants stream; then
  row "big20lens 0.3, -j 1 -o -: first MiB s" "" col stream.first
  row "big20lens 0.3, -j 1 -o -: whole run s" "" col stream.total
  row "  first MiB, % of the run" "< 50 %" share stream.first stream.total
fi
if wants many; then
  row "0.35, -j 256: CPU s" "" col many256.cpu
  row "0.35, -j 8: CPU s" "" col many8.cpu
  row "  CPU -j 256 / CPU -j 8" "<= 1.2" div many256.cpu many8.cpu
  row "  most threads at -j 256" "<= $((2 * nproc + 4))" col threads
fi
