#!/usr/bin/env bash
# Installs everything mnemora needs to build and run on Debian 12.
# Idempotent: a second run only checks what is already there.
# Sources: Debian's archives and the npm registry, nothing else.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/deps"
ORT_DIR="$DEPS/onnxruntime"
ORT_NPM_VERSION="1.31.1"
ORT_LIB_SHA256="f19a4da48c4c65e0cdccff82354482f657fa91a3455b66174195b94ca55b0e6f"
ORT_HDR_SHA256="7783e9664bdb0b1b36145b5c8587dd1bc9a399aa000edf2e3dd03003cafc6882"

say() { echo "[setup] $*"; }

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# --- Debian packages -------------------------------------------------------
PKGS=(cmake g++ make pkg-config ca-certificates libsqlite3-dev sqlite3 nlohmann-json3-dev
      libgtest-dev libgmock-dev libbenchmark-dev libutf8proc-dev libstemmer-dev
      python3 python3-onnx python3-numpy clang-14 libclang-rt-14-dev)
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  say "Debian packages present"
fi

# --- MCP SDK client for the host integration test -----------------------------
# npm registry only, exactly the versions of tests/mcp-node/package-lock.json;
# no install scripts run. Reinstalled only when the lock file changed.
MCP_NODE="$ROOT/tests/mcp-node"
if [ -f "$MCP_NODE/node_modules/.mnemora-lock" ] && cmp -s "$MCP_NODE/package-lock.json" "$MCP_NODE/node_modules/.mnemora-lock"; then
  say "MCP SDK test client present"
else
  say "installing the MCP SDK test client (npm ci from tests/mcp-node/package-lock.json)"
  (cd "$MCP_NODE" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$MCP_NODE/package-lock.json" "$MCP_NODE/node_modules/.mnemora-lock"
fi

mkdir -p "$ORT_DIR/lib" "$ORT_DIR/include"

# --- ONNX Runtime shared library from the npm registry ----------------------
LIB="$ORT_DIR/lib/libonnxruntime.so.1"
if [ -f "$LIB" ] && echo "$ORT_LIB_SHA256  $LIB" | sha256sum -c --status; then
  say "ONNX Runtime library present"
else
  say "fetching onnxruntime-node@$ORT_NPM_VERSION from the npm registry (no install scripts run)"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent --ignore-scripts "onnxruntime-node@$ORT_NPM_VERSION" >/dev/null)
  tar -xzf "$tmp"/onnxruntime-node-*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$LIB.new"
  rm -rf "$tmp"
  if ! echo "$ORT_LIB_SHA256  $LIB.new" | sha256sum -c --status; then
    say "checksum mismatch for libonnxruntime.so.1 (got $(sha256sum "$LIB.new" | cut -d' ' -f1))"
    rm -f "$LIB.new"; exit 1
  fi
  mv "$LIB.new" "$LIB"
  say "ONNX Runtime library installed to deps/onnxruntime/lib (sha256 checked)"
fi

# --- ONNX Runtime C API header from Debian trixie ---------------------------
HDR="$ORT_DIR/include/onnxruntime_c_api.h"
if [ -f "$HDR" ] && echo "$ORT_HDR_SHA256  $HDR" | sha256sum -c --status; then
  say "ONNX Runtime header present"
else
  say "fetching libonnxruntime-dev from Debian trixie with a private apt configuration"
  APTD="$DEPS/apt"
  mkdir -p "$APTD/lists/partial" "$APTD/cache/archives/partial" "$APTD/etc/preferences.d" "$APTD/etc/apt.conf.d"
  # The mirror is the one this machine already uses for Debian.
  mirror="$(grep -hoE '^(URIs:|deb) +https?://[^ ]+' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
            | grep -v security | head -1 | awk '{print $2}' || true)"
  [ -n "$mirror" ] || { say "no Debian mirror found in the apt sources"; exit 1; }
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$APTD/etc/sources.list"
  APTOPTS=(-o Dir::Etc::SourceList="$APTD/etc/sources.list" -o Dir::Etc::SourceParts=/dev/null
           -o Dir::Etc::Preferences="$APTD/etc/preferences" -o Dir::Etc::PreferencesParts="$APTD/etc/preferences.d"
           -o Dir::State::Lists="$APTD/lists" -o Dir::Cache="$APTD/cache" -o Dir::State::Status=/dev/null
           -o APT::Architecture=amd64 -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  apt-get "${APTOPTS[@]}" -qq update
  (cd "$APTD/cache" && apt-get "${APTOPTS[@]}" -qq download libonnxruntime-dev)
  deb="$(ls "$APTD"/cache/libonnxruntime-dev_*.deb | head -1)"
  x="$(mktemp -d)"
  dpkg -x "$deb" "$x"
  h="$(find "$x" -name onnxruntime_c_api.h | head -1)"
  [ -n "$h" ] || { say "onnxruntime_c_api.h not in $deb"; exit 1; }
  if ! echo "$ORT_HDR_SHA256  $h" | sha256sum -c --status; then
    say "checksum mismatch for onnxruntime_c_api.h (got $(sha256sum "$h" | cut -d' ' -f1))"
    rm -rf "$x"; exit 1
  fi
  cp "$h" "$HDR"
  rm -rf "$x"
  say "ONNX Runtime C API header installed to deps/onnxruntime/include (sha256 checked)"
fi
say "done"
