#!/usr/bin/env bash
# Whole-process times and peak memory of the genotype commands with the built
# kavrin on simulated filesets (bench/tools/make_bfile.cpp):
#   1. "--make-xrm --add" on n = 5,000 individuals, m = 50,000 markers,
#      "--step" 10,000: peak resident memory should stay within
#      4 n^2 + 4 n step bytes + 200 MB (= 500 MB here);
#   2. "--freq" on n = 2,000, m = 500,000, beside a plain read of the .bed.
# The in-process comparison with a bare syrk is bench_genotype_grm.
#   bash bench/genotype_commands.sh            (KAVRIN_BIN overrides the binary)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KAVRIN_BIN:-$here/build/kavrin}"
[ -x "$bin" ] || { echo "build kavrin first (bash scripts/build.sh)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++17 -o "$work/make_bfile" "$here/bench/tools/make_bfile.cpp"

run() {  # label, then the kavrin arguments
  local label="$1"; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$bin" "$@" --threads 0 --out "$work/out" >/dev/null 2>"$work/err" \
    || { echo "$label: failed"; tail -3 "$work/err"; return 1; }
  read -r wall kb < "$work/time"
  echo "$label: wall $wall s, peak RSS $(( kb / 1024 )) MB"
  rm -f "$work"/out.*
}

"$work/make_bfile" 5000 50000 "$work/grm"
"$work/make_bfile" 2000 500000 "$work/freq"

run "make-xrm --add, n 5,000, m 50,000" --make-xrm --add --bfile "$work/grm" --step 10000
echo "  memory limit 4 n^2 + 4 n step + 200 MB: $(( (4 * 5000 * 5000 + 4 * 5000 * 10000) / 1000000 + 200 )) MB"
cat "$work/freq.bed" > /dev/null   # warm the page cache
start=$(date +%s.%N); cat "$work/freq.bed" > /dev/null; end=$(date +%s.%N)
run "freq, n 2,000, m 500,000" --freq --bfile "$work/freq"
awk -v a="$start" -v b="$end" 'BEGIN { printf "  plain read of the .bed (warm cache): %.2f s\n", b - a }'
