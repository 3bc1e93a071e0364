#!/usr/bin/env bash
# Measures retrieval quality on a memories file and a queries file.
#
#   scripts/eval.sh MEMORIES QUERIES [K...]
#
# Builds a scratch store from MEMORIES (removed afterwards), then for each K
# (default 5) runs `bench` (dense ranking alone, over the file itself),
# `verify` on the store with rank fusion on and off and with the hybrid
# ranking, then serve `query` (k 5) with each ranking, and prints one table:
# recall@K and MRR per mode, assoc@3 when queries name associations, and
# recall@K per category when the queries carry a "cat" key (from the miss
# lines). Run from the repository root (models/ relative to it).
#
# Environment: MNEMORA (default bin/mnemora), THREADS (default nproc / 2),
# STORE=import|files (how the scratch store is built; default: import when
# the program has that command, else entry files written here + rebuild).
#
#   scripts/eval.sh --pairs PAIRS
#
# Measures merging instead: PAIRS holds one {"pair", "label", "old", "new"}
# object per line (labels such as distinct, update, same). For each pair a
# fresh root gets serve `write` of old, then of new; result 2 means the
# second write merged into the first. Prints a row per label: pairs, merged
# and the merge rate (near 0 is right for distinct, high for update/same).
set -euo pipefail

if [ "${1:-}" = "--pairs" ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/eval.sh --pairs PAIRS" >&2; exit 1; }
  bin=${MNEMORA:-bin/mnemora}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  python3 - "$bin" "$2" "$work" <<'PY'
import json, subprocess, sys
from collections import OrderedDict
binary, pairs, work = sys.argv[1:4]
rows = OrderedDict()
with open(pairs, encoding="utf-8") as f:
    lines = [json.loads(l) for l in f if l.strip()]
for n, p in enumerate(lines):
    root = "%s/r%d" % (work, n)
    proc = subprocess.Popen([binary, "serve", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
    results = []
    for rid, text in (("a", p["old"]), ("b", p["new"])):
        proc.stdin.write(json.dumps({"op": "write", "id": rid, "text": text}) + "\n")
        proc.stdin.flush()
        line = proc.stdout.readline()
        while line and not line.startswith("{"):
            line = proc.stdout.readline()
        results.append(json.loads(line or "{}").get("result"))
    proc.stdin.close()
    proc.wait()
    label = p.get("label", "?")
    total, merged = rows.get(label, (0, 0))
    rows[label] = (total + 1, merged + (results[1] == 2))
    print("\r[pairs] %d/%d" % (n + 1, len(lines)), end="", file=sys.stderr, flush=True)
print(file=sys.stderr)
print("label     pairs  merged  rate")
print("--------  -----  ------  ------")
for label, (total, merged) in rows.items():
    print("%-8s  %5d  %6d  %.4f" % (label, total, merged, merged / max(1, total)))
PY
  exit 0
fi

if [ $# -lt 2 ]; then
  echo "usage: scripts/eval.sh MEMORIES QUERIES [K...]" >&2
  echo "       scripts/eval.sh --pairs PAIRS" >&2
  exit 1
fi
mem=$1
queries=$2
shift 2
ks=("$@")
[ ${#ks[@]} -gt 0 ] || ks=(5)

bin=${MNEMORA:-bin/mnemora}
threads=${THREADS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
db=$root/meta/index.db

store=${STORE:-}
if [ -z "$store" ]; then
  # Without the word, the program answers with the general usage text on stdout.
  probe=$("$bin" import "$work/none.jsonl" "$work/probe" "$work/probe/index.db" "$threads" 2>/dev/null || true)
  if [ "${probe:0:6}" = "usage:" ]; then
    store=files
  else
    store=import
  fi
fi

if [ "$store" = import ]; then
  "$bin" import "$mem" "$root" "$db" "$threads" >"$work/import.txt"
  tail -n 1 "$work/import.txt" >&2
else
  # One entry file per record; header as the store writes it, read now.
  python3 - "$mem" "$root" <<'PY'
import json, os, sys, time
mem, root = sys.argv[1], sys.argv[2]
now = int(time.time())
def ok(v, t): return isinstance(v, t) and not isinstance(v, bool)
n = 0
with open(mem, encoding="utf-8") as f:
    for line in f:
        if not line.strip():
            continue
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if not isinstance(r, dict):
            continue
        rid, text = r.get("id", ""), r.get("text", "")
        domain, typ = r.get("domain", "global"), r.get("type", "fact")
        imp = r.get("importance", 0.5)
        if not all(ok(v, str) for v in (rid, text, domain, typ)) or not ok(imp, (int, float)):
            continue
        if not rid or not text:
            continue
        d = os.path.join(root, "ltm", domain)
        os.makedirs(d, exist_ok=True)
        head = ["---", "id: " + rid, "domain: " + domain, "type: " + typ, "cluster: " + domain, "state: ltm",
                "importance: %g" % imp, "created: %d" % now, "last_read: %d" % now, "reads: 0", "level: 0", "---"]
        with open(os.path.join(d, rid + ".md"), "w", encoding="utf-8", newline="\n") as out:
            out.write("\n".join(head) + "\n\n" + text + "\n")
        n += 1
print("[store] entry files=%d" % n, file=sys.stderr)
PY
  "$bin" rebuild "$root" "$db" "$threads" >&2
fi

w="0.05 0.2 1.0 168"
for k in "${ks[@]}"; do
  # shellcheck disable=SC2086
  "$bin" bench "$mem" "$queries" "$threads" $w "$k" >"$work/bench.$k"
  # shellcheck disable=SC2086
  "$bin" verify "$queries" "$root" "$db" "$threads" $w "$k" 1 >"$work/rrf.$k"
  # shellcheck disable=SC2086
  "$bin" verify "$queries" "$root" "$db" "$threads" $w "$k" 0 >"$work/off.$k"
  # shellcheck disable=SC2086
  "$bin" verify "$queries" "$root" "$db" "$threads" $w "$k" --ranking=hybrid >"$work/hybrid.$k"
done

# What a host sees: serve `query` with k 5 for every question, both rankings.
python3 - "$bin" "$root" "$queries" "$work" <<'PY'
import json, subprocess, sys
binary, root, qfile, work = sys.argv[1:5]
with open(qfile, encoding="utf-8") as f:
    queries = [q for q in json.load(f) if isinstance(q, dict)]
for ranking in ("rrf", "hybrid"):
    p = subprocess.Popen([binary, "serve", root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
    hits, rr, misses = 0, 0.0, []
    for q in queries:
        p.stdin.write(json.dumps({"op": "query", "text": q.get("q", ""), "k": 5, "ranking": ranking}) + "\n")
        p.stdin.flush()
        line = p.stdout.readline()
        while line and not line.startswith("{"):
            line = p.stdout.readline()
        ids = [m["id"] for m in json.loads(line or "{}").get("matches", [])][:5]
        expect = q.get("expect", [])
        rank = next((i for i, x in enumerate(ids) if x in expect), -1)
        if rank >= 0:
            hits, rr = hits + 1, rr + 1.0 / (rank + 1)
        else:
            misses.append("MISS [%s] top5: %s" % (q.get("q", ""), " ".join(ids)))
    p.stdin.close()
    p.wait()
    n = max(1, len(queries))
    with open("%s/serve-%s.5" % (work, ranking), "w", encoding="utf-8") as out:
        out.write("queries=%d recall@5=%.4f MRR=%.4f\n" % (len(queries), hits / n, rr / n))
        out.write("\n".join(misses) + "\n")
PY

python3 - "$queries" "$work" "${ks[@]}" <<'PY'
import json, re, sys
from collections import Counter, OrderedDict
qfile, work, ks = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(qfile, encoding="utf-8") as f:
    queries = [q for q in json.load(f) if isinstance(q, dict)]
cats = sorted({str(q["cat"]) for q in queries if "cat" in q}, key=lambda c: (0, int(c), c) if c.lstrip("-").isdigit() else (1, 0, c))
per_cat = Counter(str(q["cat"]) for q in queries if "cat" in q)

def summary(text):
    m = re.search(r"queries=(\d+) recall@-?\d+=(\S+) MRR=(\S+)", text)
    a = re.search(r"\[assoc\] queries=(\d+) assoc@3=(\S+)", text)
    return m.groups() if m else ("?", "?", "?"), (a.group(2) if a else "-")

def missed_by_cat(text, k):
    text = "\n" + text
    left = Counter()
    for q in queries:
        s = q.get("q", "")
        if s not in left:
            left[s] = text.count("\nMISS [" + s + "] top" + k + ":")
    miss = Counter()
    for q in queries:
        s = q.get("q", "")
        if left[s] > 0:
            left[s] -= 1
            if "cat" in q:
                miss[str(q["cat"])] += 1
    return miss

head = ["K", "mode", "queries", "recall@K", "MRR", "assoc@3"] + ["cat %s (n=%d)" % (c, per_cat[c]) for c in cats]
rows = [head]
modes = (("bench", "bench (dense)"), ("rrf", "verify fusion=RRF"), ("off", "verify fusion=OFF"),
         ("hybrid", "verify ranking=hybrid"))
runs = [(k, mode, name) for k in ks for mode, name in modes]
runs += [("5", "serve-rrf", "serve query (specified)"), ("5", "serve-hybrid", "serve query ranking=hybrid")]
for k, mode, name in runs:
    with open("%s/%s.%s" % (work, mode, k), encoding="utf-8", errors="replace") as f:
        text = f.read()
    (n, recall, mrr), assoc = summary(text)
    miss = missed_by_cat(text, k)
    rows.append([k, name, n, recall, mrr, assoc] +
                ["%.4g" % ((per_cat[c] - miss[c]) / per_cat[c]) for c in cats])
widths = [max(len(str(r[i])) for r in rows) for i in range(len(head))]
for i, r in enumerate(rows):
    print("  ".join(str(v).ljust(widths[j]) for j, v in enumerate(r)).rstrip())
    if i == 0:
        print("  ".join("-" * w for w in widths))
PY
