#!/usr/bin/env bash
# Fetches the SQLite vector extension (sqlite-vec) that bench_vector_anchor
# times beside a plain scan. Optional and for benchmarks only: nothing else
# in mnemora uses it. Source: the npm registry, one pinned version, the
# shared object checked against a pinned sha256. A second run only checks it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VEC_DIR="$ROOT/deps/sqlite-vec"
VEC_NPM_PACKAGE="sqlite-vec-linux-x64"
VEC_NPM_VERSION="0.1.9"
VEC_SO_SHA256="5923730861b86c707cca5602b5f91092f9e52a46706dbc6e269fd4bb9c4498e8"

say() { echo "[bench-anchor] $*"; }

SO="$VEC_DIR/vec0.so"
if [ -f "$SO" ] && echo "$VEC_SO_SHA256  $SO" | sha256sum -c --status; then
  say "sqlite-vec extension present"
  exit 0
fi

command -v npm >/dev/null 2>&1 || { say "npm is needed (scripts/setup.sh installs it)"; exit 1; }
mkdir -p "$VEC_DIR"
say "fetching $VEC_NPM_PACKAGE@$VEC_NPM_VERSION from the npm registry (no install scripts run)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent --ignore-scripts "$VEC_NPM_PACKAGE@$VEC_NPM_VERSION" >/dev/null)
tar -xzf "$tmp/$VEC_NPM_PACKAGE-$VEC_NPM_VERSION.tgz" -C "$tmp" package/vec0.so
if ! echo "$VEC_SO_SHA256  $tmp/package/vec0.so" | sha256sum -c --status; then
  say "checksum mismatch for vec0.so (got $(sha256sum "$tmp/package/vec0.so" | cut -d' ' -f1))"
  exit 1
fi
cp "$tmp/package/vec0.so" "$SO.new"
chmod 644 "$SO.new"
mv "$SO.new" "$SO"
say "sqlite-vec extension installed to deps/sqlite-vec/vec0.so (sha256 checked)"
