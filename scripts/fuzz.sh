#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one, seeded from
# fuzz/corpus/<name>/, for the given number of seconds (default 60).
# Prints the inputs executed per target; exits non-zero when any target
# crashed, hung, ran out of memory or leaked. The input that did it is kept in
# build-fuzz/artifacts/<name>/; once mended, commit it into fuzz/corpus/<name>/.
#
# Usage: scripts/fuzz.sh [seconds] [name...]
#   FUZZ_RUNS=N  run exactly N inputs per target instead of a time limit
#   FUZZ_CXX     the clang++ to build with (default: clang++-14, else clang++)
#   JOBS         parallel build jobs (default: number of processors)
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${1:-60}"
shift $(( $# > 0 ? 1 : 0 ))

say() { echo "[fuzz] $*"; }

CXX_FUZZ="${FUZZ_CXX:-}"
if [ -z "$CXX_FUZZ" ]; then
  if command -v clang++-14 >/dev/null 2>&1; then CXX_FUZZ=clang++-14; else CXX_FUZZ=clang++; fi
fi
command -v "$CXX_FUZZ" >/dev/null 2>&1 || { say "no $CXX_FUZZ: run scripts/setup.sh first"; exit 1; }

# Assertions stay on (no NDEBUG): a failed check inside a library is a finding.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DMNEMORA_FUZZ=ON -DMNEMORA_BENCH=OFF >/dev/null || exit 1
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" >/dev/null || { cmake --build "$BUILD" -j1; exit 1; }

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in "$ROOT"/fuzz/*_fuzz.cpp; do
    n="$(basename "$src" .cpp)"
    names+=("${n%_fuzz}")
  done
fi

# Scratch roots of the targets go here, so a crash never leaves one in /tmp.
# Memory-backed when the machine offers it: the serve target writes entry
# files, and an fsync to disk per input would slow it a hundredfold.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR="/dev/shm/mnemora-fuzz-$$"
  trap 'rm -rf "$TMPDIR"' EXIT
else
  export TMPDIR="$BUILD/tmp"
fi
mkdir -p "$TMPDIR"
failed=()
for name in "${names[@]}"; do
  exe="$BUILD/fuzz/${name}_fuzz"
  [ -x "$exe" ] || { say "$name: no such target"; failed+=("$name"); continue; }
  seeds="$ROOT/fuzz/corpus/$name"
  work="$BUILD/corpus/$name"
  artifacts="$BUILD/artifacts/$name/"
  log="$BUILD/logs/$name.log"
  mkdir -p "$seeds" "$work" "$artifacts" "$(dirname "$log")"
  args=(-timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts")
  [ -f "$ROOT/fuzz/dict/$name.dict" ] && args+=(-dict="$ROOT/fuzz/dict/$name.dict")
  if [ -n "${FUZZ_RUNS:-}" ]; then args+=(-runs="$FUZZ_RUNS"); else args+=(-max_total_time="$SECONDS_PER_TARGET"); fi
  start=$(date +%s)
  "$exe" "${args[@]}" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{print $2}' | tail -1)"
  if [ "$rc" = 0 ]; then
    say "$name: ${execs:-?} inputs in ${took} s, no finding"
  else
    last="$(grep -oE '^#[0-9]+' "$log" | tail -1)"
    say "$name: FAILED (exit $rc) after ${execs:-about ${last#\#}} inputs in ${took} s; log $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -8 | sed 's/^/[fuzz]   /'
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  say "findings in: ${failed[*]}"
  exit 1
fi
say "all ${#names[@]} targets clean"
