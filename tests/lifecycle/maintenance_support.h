// A scratch memory root with hand-made entries and captured output, shared by
// the maintenance pass tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "embed/embed.h"
#include "index/index.h"
#include "lifecycle/lifecycle.h"
#include "platform/platform.h"
#include "support/support.h"

namespace mnemora::test {

// Tests build on this class by placing entries with put and putArchived, running a pass on root()
// and db(), and then reading back files, events or output. Each test gets its own directory.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(models().ok); }

  static FixtureModels& models() {
    // Built on the first call and then shared by all tests in the program, so the models are
    // loaded once.
    static FixtureModels m;
    return m;
  }
  const Tokenizer& tok() { return *models().tokenizer; }
  const Embedder& emb() { return *models().embedder; }

  std::string root() const { return dir.path(); }
  std::string db() const { return indexPath(dir.path()); }

  // Writes a long-term memory last read `idleSeconds` ago.
  MemoryEntry put(const std::string& id, const std::string& body, int64_t idleSeconds, const std::string& type = "fact",
                  int reads = 0, int level = 0) {
    MemoryEntry e;
    e.id = id;
    e.domain = "work";
    e.cluster = "work";
    e.type = type;
    e.reads = reads;
    e.level = level;
    // The creation time lies 100 seconds before the last read, which keeps the two in a valid
    // order. An idle time of 3600 gives a last read 3600 and a creation 3700 seconds ago.
    e.created = nowSeconds() - idleSeconds - 100;
    e.last_read = nowSeconds() - idleSeconds;
    EXPECT_TRUE(writeEntryFile(root(), e, body));
    // The body went to the writer as a separate argument, so the returned entry needs it set here.
    e.body = body;
    return e;
  }
  // Writes an archived memory the same way.
  MemoryEntry putArchived(const std::string& id, const std::string& body, int64_t idleSeconds, int reads = 0,
                          int level = 0) {
    MemoryEntry e;
    e.id = id;
    e.domain = "work";
    e.cluster = "work";
    e.state = "archive";
    e.reads = reads;
    e.level = level;
    e.created = nowSeconds() - idleSeconds - 100;
    e.last_read = nowSeconds() - idleSeconds;
    // The archive path is built from the root and id alone; the domain stays inside the entry.
    EXPECT_TRUE(writeEntryFileAt(archivePath(root(), id), e, body));
    e.body = body;
    return e;
  }

  MemoryEntry readEntry(const std::string& path) {
    std::vector<MemoryEntry> v;
    scanEntries(std::filesystem::path(path).parent_path().string(), v);
    for (auto& e : v)
      if (e.path == path) return e;
    // Records a failure but lets the test go on with a default entry.
    ADD_FAILURE() << "no entry at " << path;
    return MemoryEntry();
  }

  std::vector<Event> events() {
    std::vector<Event> ev;
    listEvents(db(), "", 0, ev);
    return ev;
  }

  // The domain is fixed to work, to match what put() writes.
  std::string ltm(const std::string& id) const { return dir / ("ltm/work/" + id + ".md"); }
  std::string archived(const std::string& id) const { return dir / ("archive/" + id + ".md"); }

  // Makes a directory impossible to create: a regular file takes its name.
  void block(const std::string& rel) { writeAll(dir / rel, "not a directory"); }

  // Pair each call with captured(), since GoogleTest allows one stdout capture at a time.
  void capture() { testing::internal::CaptureStdout(); }
  std::string captured() { return testing::internal::GetCapturedStdout(); }

  TempDir dir;
};

}  // namespace mnemora::test
