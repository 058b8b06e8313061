#!/usr/bin/env bash
# Times a full single-trait analysis (AI-REML, one dense relationship matrix,
# a factor and a covariate) at n = 5,000 and 10,000 (or the sizes given as
# arguments) with the built kavrin, on all threads. Prints the wall time, the
# peak resident memory beside the budget 24 n^2 bytes + 200 MB, and the timed
# steps of the run ("--debug 1" records: resize P, P+=, solve V).
#   bash bench/single_full.sh [n ...]      (KAVRIN_BIN overrides the binary)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KAVRIN_BIN:-$here/build/kavrin}"
[ -x "$bin" ] || { echo "build kavrin first (bash scripts/build.sh)"; exit 1; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(5000 10000)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++11 -o "$work/make_single_data" "$here/bench/tools/make_single_data.cpp"
for n in "${sizes[@]}"; do
  "$work/make_single_data" "$n" "$work/d$n"
  /usr/bin/time -f "%e %M" -o "$work/time$n" "$bin" --single-trait --pheno "$work/d$n.phe" --pheno-pos 4 \
    --dcovar 2 --qcovar 3 --xrm "$work/d$n" --out "$work/r$n" --threads 0 --debug 1 >/dev/null 2>"$work/err$n"
  read -r wall kb < "$work/time$n"
  budget_mb=$(( (24 * n * n) / 1000000 + 200 ))
  echo "n = $n: wall $wall s, peak RSS $(( kb / 1024 )) MB (budget $budget_mb MB)"
  iters=$(grep -c '^\[AI\]' "$work/r$n.log" || true)
  echo "  AI iterations: $iters"
  for step in "resize P" "P+=" "solve V"; do
    awk -v s="$step" 'index($0, s ": end with ") == 1 { split($0, a, "end with "); sub(/ s$/, "", a[2]); t += a[2]; c++ }
      END { if (c) printf "  %-9s %3d x, %.3f s in all, %.3f s each\n", s, c, t, t / c }' "$work/r$n.log"
  done
done
