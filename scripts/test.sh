#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a finished test run:
# dependencies, model, build, tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
if [ -x "$ROOT/scripts/get-model.sh" ]; then "$ROOT/scripts/get-model.sh"; fi
"$ROOT/scripts/build.sh"
cd "$ROOT/build"
ctest --output-on-failure -j"$(nproc)" --timeout 600
