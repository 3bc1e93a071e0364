#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a finished test run:
# dependencies, model, build, tests.
# The whole suite then runs a second time built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/, program in bin-asan/), followed by
# a short run of every fuzz target (FUZZ_SMOKE_SECONDS each, default 15).
# MNEMORA_SANITIZE_CHECK=0 skips both for a quick local run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
if [ -x "$ROOT/scripts/get-model.sh" ]; then "$ROOT/scripts/get-model.sh"; fi
"$ROOT/scripts/build.sh"
(cd "$ROOT/build" && ctest --output-on-failure -j"$(nproc)" --timeout 600)

if [ "${MNEMORA_SANITIZE_CHECK:-1}" != 0 ]; then
  start=$(date +%s)
  echo "[test] sanitizer build (build-asan)"
  # -O1 and assertions on: the usual setting for sanitizer runs.
  cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DMNEMORA_SANITIZE=ON -DMNEMORA_BENCH=OFF >/dev/null
  cmake --build "$ROOT/build-asan" -j"$(nproc)"
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  (cd "$ROOT/build-asan" && ctest --output-on-failure -j"$(nproc)" --timeout 1200)
  echo "[test] sanitizer suite passed in $(( $(date +%s) - start )) s"
  "$ROOT/scripts/fuzz.sh" "${FUZZ_SMOKE_SECONDS:-15}"
fi
