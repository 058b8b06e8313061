#!/usr/bin/env bash
# Threads on a shared machine. Times two analyses with the default threads
# and with "--threads 1":
#   (a) the bundled example (examples/, 249 records, one dense matrix), and
#   (b) a single-trait REML of 1,500 records with one dense relationship
#       matrix (data made by bench/tools/make_single_data.cpp),
# in three phases: the machine as it is (quiet, if nothing else runs), beside
# one busy process, and beside one busy process per processor. The script
# starts the busy processes itself and ends them by their process ids, also
# when it is interrupted. Each figure is the best of REPEATS runs (default 3),
# the two variants alternating so that both see the same load.
#
# Limits on default / one thread: (a) at most 2 and (b) at most 1 when quiet
# and beside one busy process; (a) at most 3 and (b) at most 2 beside one busy
# process per processor. With KAVRIN_BASE_BIN set to an earlier build, the
# quiet phase also times that build's default run of (b), against which the
# default run may cost at most 1.3 times.
#
#   bash bench/threads_shared.sh                (KAVRIN_BIN overrides the binary)
#   REPEATS=5 KAVRIN_BASE_BIN=/path/to/old/kavrin bash bench/threads_shared.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KAVRIN_BIN:-$here/build/kavrin}"
base_bin="${KAVRIN_BASE_BIN:-}"
repeats="${REPEATS:-3}"
[ -x "$bin" ] || { echo "build kavrin first (bash scripts/build.sh)"; exit 1; }
[ -z "$base_bin" ] || [ -x "$base_bin" ] || { echo "KAVRIN_BASE_BIN is not an executable: $base_bin"; exit 1; }
procs="$(nproc)"

work="$(mktemp -d)"
busy_pids=()
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
cleanup() { stop_busy; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
start_busy() {
  local k
  for ((k = 0; k < $1; ++k)); do
    (while :; do :; done) &
    busy_pids+=("$!")
  done
  sleep 0.3  # let them take their processors
}

# Data: the example (made when missing) and 1,500 records for (b).
ex="$here/examples"
if [ ! -s "$ex/example.phe" ] || [ ! -s "$ex/example.bin" ] || [ ! -s "$ex/example.id" ]; then
  bash "$ex/make-example.sh" "$ex" >/dev/null
fi
g++ -O2 -std=c++11 -o "$work/make_single_data" "$here/bench/tools/make_single_data.cpp"
"$work/make_single_data" 1500 "$work/d1500"

# run <binary> <a|b> <out prefix> [options...]: one run, its wall seconds on stdout.
run() {
  local b="$1" which="$2" out="$3"
  shift 3
  local data="$ex/example"
  [ "$which" = a ] || data="$work/d1500"
  local t0 t1
  t0=$(date +%s%N)
  if ! "$b" --single-trait --pheno "$data.phe" --pheno-pos 4 --dcovar 2 --qcovar 3 --xrm "$data" \
      --out "$out" "$@" >/dev/null 2>"$out.err"; then
    echo "the run failed: see $out.log" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e9 }'
}

min() { sort -g | head -n 1; }
verdict() {  # value limit -> "ok" or "OVER"
  awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "ok" : "OVER") }'
}

# case <phase> <a|b> <limit>: prints the two figures, their ratio and the
# thread line of the default run.
over=0
case_line() {
  local phase="$1" which="$2" limit="$3" i d1 dd
  local def=() one=()
  for ((i = 0; i < repeats; ++i)); do
    def+=("$(run "$bin" "$which" "$work/$phase-$which-default")")
    one+=("$(run "$bin" "$which" "$work/$phase-$which-one" --threads 1)")
  done
  dd=$(printf '%s\n' "${def[@]}" | min)
  d1=$(printf '%s\n' "${one[@]}" | min)
  local ratio v label
  ratio=$(awk -v a="$dd" -v b="$d1" 'BEGIN { printf "%.2f", a / b }')
  v=$(verdict "$ratio" "$limit")
  [ "$v" = ok ] || over=1
  label="(a) example, 249 records"
  [ "$which" = a ] || label="(b) REML, 1,500 records  "
  printf '  %s: default %7.3f s, --threads 1 %7.3f s, ratio %5s (limit %s) %s\n' \
    "$label" "$dd" "$d1" "$ratio" "$limit" "$v"
  local line
  line="$(grep -m1 '^Threads: ' "$work/$phase-$which-default.log" || echo '?')"
  printf '      default run: %s\n' "$line"
  case "$line" in
    "Threads: 1,"*)
      [ "$phase" = all-busy ] ||
        printf '      (it took one thread: other work kept the processors busy, so both figures time one thread)\n' ;;
  esac
  last_default="$dd"
}

phase() {  # phase <name> <busy processes> <limit a> <limit b>
  local name="$1" busy="$2"
  start_busy "$busy"
  echo
  echo "== $name: $busy busy process(es) started by this script; load average $(cut -d' ' -f1-4 /proc/loadavg)"
  case_line "$name" a "$3"
  case_line "$name" b "$4"
  if [ "$name" = quiet ] && [ -n "$base_bin" ]; then
    local i old=()
    for ((i = 0; i < repeats; ++i)); do old+=("$(run "$base_bin" b "$work/base-b")")
    done
    local o r
    o=$(printf '%s\n' "${old[@]}" | min)
    r=$(awk -v a="$last_default" -v b="$o" 'BEGIN { printf "%.2f", a / b }')
    local v
    v=$(verdict "$r" 1.3)
    [ "$v" = ok ] || over=1
    printf '  (b) default against the earlier build (%s): %.3f s against %.3f s, ratio %s (limit 1.3) %s\n' \
      "$base_bin" "$last_default" "$o" "$r" "$v"
  fi
  stop_busy
}

echo "kavrin: $bin"
echo "processors: $procs; best of $repeats runs per figure"
load1=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$load1" -v p="$procs" 'BEGIN { exit !(l > 0.5) }'; then
  echo "note: the machine is not quiet (1-minute load $load1): the first phase measures it as it is," \
    "and every phase includes the other work."
fi
phase quiet 0 2 1
phase one-busy 1 2 1
phase all-busy "$procs" 3 2
echo
if [ "$over" = 0 ]; then echo "all figures within their limits"; else echo "some figures are OVER their limits"; fi
