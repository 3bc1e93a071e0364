#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "embed/embed.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"

namespace mnemora {

namespace {

struct Cluster {
  std::vector<size_t> members;
  const std::vector<float>* representative;
};

// Rewrites the journal so it holds only `kept` plus whatever was appended
// after it was read (bytes beyond `consumed`).
void rewriteJournal(const std::string& path, uintmax_t consumed, const std::vector<StmItem>& kept) {
  std::string current;
  readFile(path, current);
  std::string content;
  for (const StmItem& it : kept) content += formatStmLine(it.ts, it.imp, it.text);
  if (current.size() > consumed) content += current.substr(consumed);
  writeFileAtomic(path, content);
}

}  // namespace

int consolidate(const std::string& root, const std::string& db, const std::string& domain,
                const std::string& session, const Tokenizer& tokenizer, const Embedder& embedder,
                double joinThreshold, double dupThreshold) {
  const std::string path = stmPath(root, domain, session);
  std::error_code ec;
  uintmax_t consumed = std::filesystem::file_size(path, ec);
  if (ec) consumed = 0;
  std::vector<StmItem> items;
  // A journal reached through a link is not this root's: it is neither read
  // nor rewritten.
  if (staysInRoot(root, path)) stmRead(root, domain, session, items);
  if (items.size() < kMinJournalItems) {
    std::printf("[stm] only %zu items, need %zu\n", items.size(), kMinJournalItems);
    return 0;
  }

  const int64_t now = nowSeconds();
  std::vector<std::string> texts(items.size());
  std::vector<std::vector<float>> vecs(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    int64_t age = now - items[i].ts;
    if (age > 259200) texts[i] = truncateAtSentence(items[i].text, 24);
    else if (age > 86400) texts[i] = truncateAtSentence(items[i].text, 48);
    else texts[i] = items[i].text;
    vecs[i] = embedText(tokenizer, embedder, texts[i]);
  }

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

  const int64_t writeTime = nowSeconds();
  int written = 0;
  std::vector<size_t> unwritten;
  for (Cluster& c : clusters) {
    std::stable_sort(c.members.begin(), c.members.end(),
                     [&](size_t a, size_t b) { return items[a].imp > items[b].imp; });
    const size_t head = c.members.front();
    std::string text = texts[head];
    std::vector<const std::vector<float>*> kept{&vecs[head]};
    double impSum = 0.0;
    for (size_t m : c.members) impSum += items[m].imp;
    for (size_t k = 1; k < c.members.size(); ++k) {
      const size_t m = c.members[k];
      bool duplicate = false;
      for (const auto* v : kept) {
        if (similarity(vecs[m], *v) >= 0.95) {
          duplicate = true;
          break;
        }
      }
      if (duplicate) continue;
      text += "；" + truncateAtSentence(texts[m], 60);
      kept.push_back(&vecs[m]);
    }
    float importance = static_cast<float>(impSum / static_cast<double>(c.members.size()));
    importance = std::max(0.2f, std::min(0.6f, importance));
    const std::string id = "ltm" + std::to_string(writeTime) + "_" + std::to_string(written);
    int result = ltmWrite(root, db, id, domain, "fact", importance, text, tokenizer, embedder, dupThreshold);
    if (result >= 1) {
      ++written;
    } else {
      // A group that did not reach long-term memory stays in the journal.
      unwritten.insert(unwritten.end(), c.members.begin(), c.members.end());
    }
  }

  std::sort(unwritten.begin(), unwritten.end());
  std::vector<StmItem> kept;
  for (size_t i : unwritten) kept.push_back(items[i]);
  rewriteJournal(path, consumed, kept);
  std::printf("[stm] merged %zu items -> %zu clusters -> %d LTM\n", items.size(), clusters.size(), written);
  return written;
}

}  // namespace mnemora
