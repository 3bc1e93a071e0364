#!/usr/bin/env bash
# The main job on a built-in sample: sets everything up, then shows what
# mnemora does on a scratch memory root (or the directory given).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" >/dev/null
if [ -x "$ROOT/scripts/get-model.sh" ]; then "$ROOT/scripts/get-model.sh" >/dev/null; fi
"$ROOT/scripts/build.sh" >/dev/null

WORK="${1:-$(mktemp -d "${TMPDIR:-/tmp}/mnemora-demo-XXXXXX")}"
mkdir -p "$WORK"
# Commands that always use the default root find it under HOME.
export HOME="$WORK"
MEM="$WORK/orvane_Memory"
M="$ROOT/bin/mnemora"
cd "$ROOT"
echo "== memory root: $MEM"

echo; echo "== importance gate and short-term journal (stmadd)"
while IFS= read -r text; do
  echo "\$ mnemora stmadd work session1 \"$text\""
  "$M" stmadd work session1 "$text"
done <<'TEXTS'
你好
帮我把模型配置改一下
The build server moved to /srv/ci on port 8080
嗯
不能删除 D:\data\1.txt 这个文件吗?
ok
TEXTS

echo; echo "== the journal file ($MEM/stm/work/session1.jsonl)"
cat "$MEM/stm/work/session1.jsonl"
echo; echo "== files under the memory root"
(cd "$MEM" && find . -type f | sort)
