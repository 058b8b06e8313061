#!/usr/bin/env bash
# Regenerates the example data set (example.phe, example.bin, example.id, the
# simulated true breeding values of both traits example.true_bv and the PLINK
# genotypes example.bed/.bim/.fam) into the directory given
# as the first argument (default: this directory). Needs only g++.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="${1:-$here}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -O2 -std=c++11 -o "$tmp/make_example" "$here/make_example.cpp"
mkdir -p "$dest"
"$tmp/make_example" "$dest"
