#!/usr/bin/env bash
# The main job on the built-in sample: sets everything up, then shows what
# mnemora does on a scratch memory root (or in the directory given).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" >/dev/null
"$ROOT/scripts/get-model.sh" >/dev/null
"$ROOT/scripts/build.sh" >/dev/null

WORK="${1:-$(mktemp -d "${TMPDIR:-/tmp}/mnemora-demo-XXXXXX")}"
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"
# Commands that always use the default root find it under HOME.
export HOME="$WORK"
MEM="$WORK/orvane_Memory"
M="$ROOT/bin/mnemora"
cd "$ROOT"

step() { echo; echo "== $*"; }
show() { echo "\$ mnemora $*"; "$M" "$@"; }

echo "memory root: $MEM"

step "import the sample memories (data/memories.jsonl)"
show import data/memories.jsonl "$MEM"

step "rebuild the index: rows, similarity edges, alias terms"
show rebuild "$MEM"
show graph "$MEM" > "$WORK/graph.out"; head -6 "$WORK/graph.out"

step "ask it things"
show query "which code editor does Lin use these days?" "$MEM"
show query "用户的体检安排在什么时候？" "$MEM"

step "measure retrieval on the sample queries (data/queries.json)"
show verify data/queries.json "$MEM" > "$WORK/verify.out"; head -4 "$WORK/verify.out"
echo "($(grep -c "^MISS" "$WORK/verify.out") missed queries listed in $WORK/verify.out)"

step "the importance gate and a short-term journal"
show stmadd work demo "你好"
show stmadd work demo "帮我把模型配置改一下"
show stmadd work demo "The build server moved to /srv/ci on port 8080"
echo "journal: $(cat "$MEM/stm/work/demo.jsonl" | wc -l) line(s) in stm/work/demo.jsonl"

step "a host talking to 'mnemora serve' over JSON lines"
REQUESTS=(
  '{"op":"ping","seq":1}'
  '{"op":"write","seq":2,"id":"demo_coffee","domain":"prefs","type":"fact","importance":0.8,"text":"Lin takes his coffee black, no sugar, from the Aeropress."}'
  '{"op":"query","seq":3,"text":"how does Lin like his coffee?","k":3}'
  '{"op":"touch","seq":4,"id":"demo_coffee"}'
  '{"op":"forget","seq":5}'
  '{"op":"history","seq":6,"id":"demo_coffee"}'
  '{"op":"shutdown","seq":7}'
)
printf '%s\n' "${REQUESTS[@]}" | "$M" serve "$MEM" > "$WORK/serve.out" 2>"$WORK/serve.err" || true
i=0
while IFS= read -r line; do
  case "$line" in
    \{*) echo "> ${REQUESTS[$i]}"; echo "< $line"; i=$((i + 1)) ;;
    *) echo "  $line" ;;
  esac
done < "$WORK/serve.out"

step "what is on disk"
(cd "$MEM" && find . -maxdepth 2 -type d | sort | head -20)
echo "($(find "$MEM/ltm" -name '*.md' | wc -l) memory files under ltm/)"
echo; echo "done: the sample root stays in $WORK"
