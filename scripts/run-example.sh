#!/usr/bin/env bash
# Installs what is missing, builds kavrin in Release and runs a single-trait
# analysis (AI-REML and BLUP) and a two-trait analysis on the example data in
# examples/. The results go to build/example/ (or the directory given as the
# first argument).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="${1:-$here/build/example}"

"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build"

data="$here/examples"
if [ ! -s "$data/example.phe" ] || [ ! -s "$data/example.bin" ] || [ ! -s "$data/example.id" ]; then
  "$data/make-example.sh" "$data"
fi

mkdir -p "$out_dir"
cd "$out_dir"
# weight (column 4) = sex (column 2, a factor) + age (column 3, a covariate)
#                     + additive genetic effect (relationship matrix example) + residual
"$here/build/kavrin" --single-trait \
  --pheno "$data/example.phe" --pheno-pos 4 --dcovar 2 --qcovar 3 \
  --xrm "$data/example" --out "$out_dir/example"

# weight and height (columns 4 and 5), each with sex, age and its additive
# genetic effect, with the genetic and residual covariances between them
"$here/build/kavrin" --multi-trait \
  --pheno "$data/example.phe" --pheno-pos 4 5 --dcovar 2 2 --qcovar 3 3 \
  --xrm "$data/example" --out "$out_dir/example-mt"

echo
echo "Results of the example analyses are in $out_dir:"
for f in example.vars example.beta example.anova example.rand example.log \
         example-mt.vars example-mt.covars example-mt.weight.rand example-mt.weight.beta \
         example-mt.weight.anova example-mt.height.rand example-mt.height.beta \
         example-mt.height.anova example-mt.log; do
  echo "  $out_dir/$f"
done
