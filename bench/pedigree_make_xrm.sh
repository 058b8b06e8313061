#!/usr/bin/env bash
# Times the pedigree matrices with the built kavrin on simulated pedigrees
# (10 overlapping generations of random mating with a small sire pool, 5%
# unknown parents; bench/tools/make_pedigree.cpp):
#   1. "--make-xrm --pedigree --add-inv" (sparse PA-inverse with inbreeding)
#      at 100,000 and 1,000,000 animals: the time should grow about linearly
#      (ten times the animals within twelve times the time);
#   2. "--make-xrm --pedigree --add" (dense PA) at 20,000 animals;
#   3. "--make-xrm --pedigree --bfile --add-inv" (HA-inverse alone) for 2,000
#      genotyped animals (5,000 markers) among 20,000.
# Prints wall time and peak resident memory of each run, and the program's own
# timed steps where it logs them ("--debug 1").
#   bash bench/pedigree_make_xrm.sh   (KAVRIN_BIN overrides the binary, THREADS
#                                      the thread count; default 0 = all)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KAVRIN_BIN:-$here/build/kavrin}"
[ -x "$bin" ] || { echo "build kavrin first (bash scripts/build.sh)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++17 -o "$work/make_pedigree" "$here/bench/tools/make_pedigree.cpp"

run() {  # label, then the kavrin arguments
  local label="$1"; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$bin" "$@" --threads "${THREADS:-0}" --debug 1 --out "$work/out" >/dev/null 2>"$work/err" \
    || { echo "$label: failed"; tail -3 "$work/err"; return 1; }
  read -r wall kb < "$work/time"
  echo "$label: wall $wall s, peak RSS $(( kb / 1024 )) MB"
  awk 'index($0, ": end with ") { sub(/^.*\] */, ""); print "    " $0 }' "$work/out.log" | grep -E "makePA" || true
  rm -f "$work"/out.*
}

"$work/make_pedigree" 100000 "$work/p100k"
"$work/make_pedigree" 1000000 "$work/p1m"
"$work/make_pedigree" 20000 "$work/p20k" 2000 5000

run "PAinv, 100,000 animals" --make-xrm --pedigree "$work/p100k.ped" --add-inv
t1=$(cut -d' ' -f1 "$work/time")
run "PAinv, 1,000,000 animals" --make-xrm --pedigree "$work/p1m.ped" --add-inv
t2=$(cut -d' ' -f1 "$work/time")
awk -v a="$t1" -v b="$t2" 'BEGIN { if (a > 0) printf "  ratio 1,000,000 / 100,000: %.1f (target <= 12)\n", b / a }'
run "dense PA, 20,000 animals" --make-xrm --pedigree "$work/p20k.ped" --add
run "HAinv, 2,000 genotyped among 20,000" --make-xrm --pedigree "$work/p20k.ped" --bfile "$work/p20k" --add-inv
