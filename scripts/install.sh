#!/usr/bin/env bash
# Installs mnemora under a prefix so it runs from any directory:
#   PREFIX/bin/mnemora, its runtime library under PREFIX/lib/mnemora and the
#   model under PREFIX/share/mnemora/models (CMake's install rules, so
#   `cmake --install build --prefix PREFIX` does the same).
#
#   scripts/install.sh [--no-build] [PREFIX]   install
#   scripts/install.sh --uninstall [PREFIX]    remove what an install put there
#
# PREFIX defaults to $HOME/.local, or /usr/local when run as root. Without
# --no-build the program is built first: a full set-up (packages, model,
# build) when build/ does not exist yet, else an incremental build.
# BUILD_DIR names another build tree, as for scripts/build.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

say() { echo "[install] $*"; }
usage() { echo "usage: scripts/install.sh [--no-build | --uninstall] [PREFIX]" >&2; exit 1; }

mode=install
build=1
prefix=""
for arg in "$@"; do
  case "$arg" in
    --uninstall) mode=uninstall ;;
    --no-build) build=0 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) [ -z "$prefix" ] || usage; prefix="$arg" ;;
  esac
done
if [ -z "$prefix" ]; then
  if [ "$(id -u)" = 0 ]; then prefix=/usr/local; else prefix="${HOME:?HOME is not set}/.local"; fi
fi
if [ "$mode" = uninstall ] && [ ! -d "$prefix" ]; then
  say "nothing to remove: $prefix does not exist"
  exit 1
fi
mkdir -p "$prefix"
PREFIX="$(cd "$prefix" && pwd)"

# Where the list of installed files goes, relative to the prefix.
datadir="share"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  d="$(sed -n 's/^CMAKE_INSTALL_DATADIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt")"
  [ -n "$d" ] && datadir="$d"
fi
LIST="$datadir/mnemora/installed-files"

# Whether the directory holding `path` lies inside the prefix once every link
# on the way is resolved.
inside() {
  local parent
  parent="$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)" || return 1
  case "$parent/" in "${REAL%/}"/*) return 0 ;; esac
  return 1
}

uninstall() {
  if [ ! -f "$PREFIX/$LIST" ]; then
    say "nothing to remove: $PREFIX/$LIST not found"
    exit 1
  fi
  REAL="$(cd "$PREFIX" && pwd -P)"
  local rel path dir n=0 skipped=0 failed=0
  local -a dirs=()
  # Only regular files and links are removed, and only where their directory
  # resolves inside the prefix: a directory linked elsewhere (a shared model
  # folder, say) keeps its files. Whatever happens to one line, the others
  # are still done and the summary still comes.
  while IFS= read -r rel || [ -n "$rel" ]; do
    # Only plain paths inside the prefix.
    case "/$rel/" in //|*/../*|*/./*) continue ;; esac
    case "$rel" in /*) continue ;; esac
    path="$PREFIX/$rel"
    [ -e "$path" ] || [ -L "$path" ] || continue
    if ! inside "$path"; then
      say "skipped $rel: its directory lies outside $PREFIX"
      skipped=$((skipped + 1))
      continue
    fi
    if [ ! -L "$path" ] && [ ! -f "$path" ]; then
      say "skipped $rel: not a file"
      skipped=$((skipped + 1))
      continue
    fi
    if rm -f -- "$path"; then
      n=$((n + 1))
      dirs+=("$(dirname "$rel")")
    else
      failed=$((failed + 1))
    fi
  done < "$PREFIX/$LIST"
  if inside "$PREFIX/$LIST" && [ -f "$PREFIX/$LIST" ] && [ ! -L "$PREFIX/$LIST" ]; then
    rm -f -- "$PREFIX/$LIST" || failed=$((failed + 1))
  fi
  # Directories of mnemora's own (lib/mnemora, share/mnemora/models, ...) go
  # when they are empty; shared ones like bin/ and share/ stay, and so does a
  # link or anything that resolves outside the prefix.
  for dir in "${dirs[@]}"; do
    while [[ "/$dir/" == */mnemora/* ]]; do
      [ ! -L "$PREFIX/$dir" ] && inside "$PREFIX/$dir" || break
      rmdir -- "$PREFIX/$dir" 2>/dev/null || break
      dir="$(dirname "$dir")"
    done
  done
  local also=""
  [ "$skipped" = 0 ] || also="$also, skipped $skipped"
  [ "$failed" = 0 ] || also="$also, $failed could not be removed"
  say "removed $n files from $PREFIX$also"
  [ "$failed" = 0 ]
}

if [ "$mode" = uninstall ]; then
  uninstall && exit 0
  exit 1
fi

if [ "$build" = 1 ]; then
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    "$ROOT/scripts/setup.sh" >/dev/null
    "$ROOT/scripts/get-model.sh" >/dev/null
    BUILD_DIR="$BUILD" "$ROOT/scripts/build.sh" >/dev/null
  else
    "$ROOT/scripts/get-model.sh" >/dev/null
    cmake --build "$BUILD" -j"$(nproc)" --target mnemora >/dev/null
  fi
fi
for f in tokenizer.json model_quantized.onnx; do
  if [ ! -f "$ROOT/models/$f" ]; then
    say "models/$f is missing: run scripts/get-model.sh first"
    exit 1
  fi
done
if [ ! -f "$BUILD/cmake_install.cmake" ]; then
  say "no build in $BUILD: run scripts/build.sh first"
  exit 1
fi

cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
# Asked from / so that no models/ of the current directory shows up.
version="$(cd / && "$PREFIX/bin/mnemora" --version)"
say "installed ${version%%$'\n'*} into $PREFIX"
printf '%s\n' "$version" | sed -e 1d -e 's/^/[install] /'
case ":$PATH:" in
  *":$PREFIX/bin:"*) ;;
  *) say "$PREFIX/bin is not on PATH; add it, or run $PREFIX/bin/mnemora" ;;
esac
