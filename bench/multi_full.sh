#!/usr/bin/env bash
# Times a full two-trait analysis ("--multi-trait", AI-REML, one dense
# relationship matrix, a factor and a covariate per trait, about 2% of the
# second trait missing) at n = 5,000 animals (V of order N = 2n = 10,000), or
# at the sizes given as arguments, with the built kavrin on all threads.
# Prints the wall time, the peak resident memory beside the budget
# 24 N^2 bytes + 200 MB, the iterations and the timed inversions of V
# ("--debug 1" records "solve V").
#   bash bench/multi_full.sh [n ...]      (KAVRIN_BIN overrides the binary)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KAVRIN_BIN:-$here/build/kavrin}"
[ -x "$bin" ] || { echo "build kavrin first (bash scripts/build.sh)"; exit 1; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(5000)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++11 -o "$work/make_multi_data" "$here/bench/tools/make_multi_data.cpp"
for n in "${sizes[@]}"; do
  "$work/make_multi_data" "$n" "$work/d$n"
  /usr/bin/time -f "%e %M" -o "$work/time$n" "$bin" --multi-trait --pheno "$work/d$n.phe" --pheno-pos 4 5 \
    --dcovar 2 2 --qcovar 3 3 --xrm "$work/d$n" --out "$work/r$n" --threads 0 --debug 1 >/dev/null 2>"$work/err$n"
  read -r wall kb < "$work/time$n"
  N=$(( 2 * n ))
  budget_mb=$(( (24 * N * N) / 1000000 + 200 ))
  echo "n = $n (N = $N): wall $wall s, peak RSS $(( kb / 1024 )) MB (budget $budget_mb MB)"
  iters=$(grep -c '^\[AI\]' "$work/r$n.log" || true)
  echo "  AI iterations: $iters"
  awk 'index($0, "solve V: end with ") == 1 { split($0, a, "end with "); sub(/ s$/, "", a[2]); t += a[2]; c++ }
    END { if (c) printf "  solve V   %3d x, %.3f s in all, %.3f s each\n", c, t, t / c }' "$work/r$n.log"
done
