#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

namespace {

struct Cluster {
  std::vector<size_t> members;
  const std::vector<float>* representative;
};

// One journal as read: its bytes, its items and, per item, the line it came
// from (offset and length including the line feed, when there is one).
struct JournalRead {
  std::string bytes;
  std::vector<StmItem> items;
  std::vector<std::pair<size_t, size_t>> lines;
};

JournalRead readJournal(const std::string& path) {
  JournalRead j;
  readFile(path, j.bytes);  // a missing journal reads as empty
  size_t pos = 0;
  while (pos < j.bytes.size()) {
    size_t nl = j.bytes.find('\n', pos);
    const size_t end = nl == std::string::npos ? j.bytes.size() : nl + 1;
    std::string line = j.bytes.substr(pos, (nl == std::string::npos ? j.bytes.size() : nl) - pos);
    StmItem it;
    if (!line.empty() && parseStmLine(line, it)) {
      j.items.push_back(std::move(it));
      j.lines.emplace_back(pos, end - pos);
    }
    pos = end;
  }
  return j;
}

// The journal after the given items were stored: every line read except
// theirs, in place, then whatever was appended after it was read.
std::string journalWithout(const JournalRead& read, const std::string& current, const std::vector<bool>& stored) {
  std::string out;
  size_t pos = 0;
  for (size_t i = 0; i < read.lines.size(); ++i) {
    if (!stored[i]) continue;
    out.append(read.bytes, pos, read.lines[i].first - pos);
    pos = read.lines[i].first + read.lines[i].second;
  }
  out.append(read.bytes, pos, std::string::npos);
  if (!out.empty() && out.back() != '\n' && current.size() > read.bytes.size()) out += '\n';
  out.append(current, read.bytes.size(), std::string::npos);
  return out;
}

// Whether an id is free in every place an entry file of it may lie.
bool idTaken(const std::string& root, const std::unordered_set<std::string>& live, const std::string& id) {
  std::error_code ec;
  return live.count(id) > 0 || std::filesystem::exists(archivePath(root, id), ec) ||
         std::filesystem::exists(pendingPath(root, id), ec);
}

}  // namespace

int consolidate(const std::string& root, const std::string& db, const std::string& domain,
                const std::string& session, const Tokenizer& tokenizer, const Embedder& embedder,
                double joinThreshold, double dupThreshold, bool* indexFailed, bool* journalFailed) {
  if (indexFailed) *indexFailed = false;
  if (journalFailed) *journalFailed = false;
  const std::string path = stmPath(root, domain, session);
  // A journal reached through a link is not this root's: it is neither read
  // nor rewritten.
  if (!staysInRoot(root, path)) {
    std::printf("[stm] only 0 items, need %zu\n", kMinJournalItems);
    return 0;
  }
  // The journal is read and its items embedded before the lock is taken;
  // under the lock it is read again, and only when another consolidation
  // changed it in between are the (few new) texts embedded while locked.
  std::unordered_map<std::string, std::vector<float>> embedded;
  FileLock lock;
  JournalRead read;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> vecs;
  for (int pass = 0;; ++pass) {
    read = readJournal(path);
    const std::vector<StmItem>& items = read.items;
    if (items.size() < kMinJournalItems) {
      std::printf("[stm] only %zu items, need %zu\n", items.size(), kMinJournalItems);
      return 0;
    }
    const int64_t now = nowSeconds();
    texts.assign(items.size(), std::string());
    vecs.assign(items.size(), std::vector<float>());
    for (size_t i = 0; i < items.size(); ++i) {
      int64_t age = now - items[i].ts;
      if (age > 259200) texts[i] = truncateAtSentence(items[i].text, 24);
      else if (age > 86400) texts[i] = truncateAtSentence(items[i].text, 48);
      else texts[i] = items[i].text;
      auto it = embedded.find(texts[i]);
      if (it == embedded.end()) it = embedded.emplace(texts[i], embedText(tokenizer, embedder, texts[i])).first;
      vecs[i] = it->second;
    }
    if (pass > 0) break;
    const LockStatus status = lockRoot(root, lock);
    if (status != LockStatus::kHeld) return kConsolidateBusy;
    std::string again;
    readFile(path, again);
    // Appends after the read leave what was read in place: go ahead.
    if (again.compare(0, read.bytes.size(), read.bytes) == 0) break;
  }
  const std::vector<StmItem>& items = read.items;

  std::vector<Cluster> clusters;
  for (size_t i = 0; i < items.size(); ++i) {
    int best = -1;
    double bestSim = 0.0;
    for (size_t c = 0; c < clusters.size(); ++c) {
      double s = similarity(vecs[i], *clusters[c].representative);
      if (s > bestSim) {
        bestSim = s;
        best = static_cast<int>(c);
      }
    }
    if (best >= 0 && bestSim >= joinThreshold) clusters[static_cast<size_t>(best)].members.push_back(i);
    else clusters.push_back(Cluster{{i}, &vecs[i]});
  }

  // Ids are "ltm<time>_<n>" with n counting up from the memories written in
  // this run, passing over any id that is already taken (another run in the
  // same second): under the lock no other writer can take one meanwhile.
  std::vector<MemoryEntry> existing;
  scanLtm(root, existing);
  std::unordered_set<std::string> taken;
  for (const MemoryEntry& e : existing) taken.insert(e.id);
  const int64_t writeTime = nowSeconds();
  int written = 0;
  bool consumed = false;  // some group's lines leave the journal
  int64_t suffix = 0;
  std::vector<bool> stored(items.size(), false);
  // The journal text of an item as the fact decision reads it: earlier
  // item first, whichever is the group's head.
  auto sameItemFact = [&](size_t a, size_t b, double sim) {
    return a < b ? sameFact(texts[a], texts[b], sim, kMemberDuplicate)
                 : sameFact(texts[b], texts[a], sim, kMemberDuplicate);
  };
  for (size_t ci = 0; ci < clusters.size(); ++ci) {
    Cluster& c = clusters[ci];
    std::stable_sort(c.members.begin(), c.members.end(),
                     [&](size_t a, size_t b) { return items[a].imp > items[b].imp; });
    const size_t head = c.members.front();
    std::string text = texts[head];
    std::vector<size_t> kept{head};
    // Members as close as a duplicate but saying another fact (another
    // unit's code, another person's date), and members that repeat a kept
    // one's sentence with other numbers, become memories of their own;
    // restatements are dropped; updates are joined like any other member.
    std::vector<Cluster> apart;
    std::vector<size_t> joined{head};
    for (size_t k = 1; k < c.members.size(); ++k) {
      const size_t m = c.members[k];
      bool duplicate = false, distinct = false;
      for (size_t v : kept) {
        const double sim = similarity(vecs[m], vecs[v]);
        if (sim < kMemberDuplicate) {
          // The same sentence with other numbers is another fact of the
          // pattern, not a detail of this one.
          if (v < m ? differOnlyInValues(texts[v], texts[m]) : differOnlyInValues(texts[m], texts[v])) {
            distinct = true;
          }
          continue;
        }
        const FactMatch match = sameItemFact(v, m, sim).match;
        if (match == FactMatch::Same) {
          duplicate = true;
          break;
        }
        if (match != FactMatch::Update) distinct = true;
      }
      if (duplicate) {
        joined.push_back(m);
        continue;
      }
      if (distinct) {
        bool placed = false;
        for (Cluster& a : apart) {
          const size_t h = a.members.front();
          const double sim = similarity(vecs[m], vecs[h]);
          if (sim >= kMemberDuplicate && sameItemFact(h, m, sim).match == FactMatch::Same) {
            a.members.push_back(m);
            placed = true;
            break;
          }
        }
        if (!placed) apart.push_back(Cluster{{m}, &vecs[m]});
        continue;
      }
      joined.push_back(m);
      text += "；" + truncateAtSentence(texts[m], 60);
      kept.push_back(m);
    }
    double impSum = 0.0;
    for (size_t m : joined) impSum += items[m].imp;
    c.members = std::move(joined);
    for (Cluster& a : apart) clusters.push_back(std::move(a));  // c is not used past here
    float importance = static_cast<float>(impSum / static_cast<double>(clusters[ci].members.size()));
    importance = std::max(0.2f, std::min(0.6f, importance));
    std::string id;
    do {
      id = "ltm" + std::to_string(writeTime) + "_" + std::to_string(suffix++);
    } while (idTaken(root, taken, id));
    --suffix;  // a failed write leaves the suffix to the next group
    int result = ltmWrite(root, db, id, domain, "fact", importance, text, tokenizer, embedder, dupThreshold);
    // Only a write that stored the text counts; a skipped or failed group
    // stays in the journal. A file written without its index row holds the
    // group's text under this id: the lines go, the id is taken, the group
    // is not counted and the failure is reported.
    const bool unindexed = result == kLtmIndexFailed;
    if (unindexed && indexFailed) *indexFailed = true;
    if (ltmStored(result) || unindexed) {
      if (!unindexed) ++written;
      consumed = true;
      ++suffix;
      taken.insert(id);
      for (size_t m : clusters[ci].members) stored[m] = true;
    }
  }

  if (consumed) {
    // Unreadable now: rewriting from nothing would drop lines, so it stays.
    std::string current;
    const bool rewritten = readFile(path, current) && writeFileAtomic(path, journalWithout(read, current, stored));
    if (!rewritten && journalFailed) *journalFailed = true;
  }
  std::printf("[stm] merged %zu items -> %zu clusters -> %d LTM\n", items.size(), clusters.size(), written);
  return written;
}

}  // namespace mnemora
