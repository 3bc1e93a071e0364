// The SQLite index beside the memory files: rows per memory with their
// embedding vectors, association edges, statistics, alias terms and the
// event log. Every operation opens and closes its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mnemora {

// The index's view of one memory: the entry header, its path and embedding.
struct IndexEntry {
  std::string id;
  std::string domain = "global";
  std::string type = "fact";
  std::string cluster = "global";
  std::string state = "ltm";
  float importance = 0.5f;
  int64_t created = 0;
  int64_t last_read = 0;
  int32_t reads = 0;
  int32_t level = 0;
  std::string path;
  std::vector<float> vector;
};

// One association edge; (a, b) is the key, in the order it was written.
struct Edge {
  std::string a;
  std::string b;
  float w = 0.0f;
  int64_t last_co = 0;
};

// One row of the event log.
struct Event {
  int64_t ts = 0;
  std::string mem_id;
  std::string type;
  std::string detail;
};

}  // namespace mnemora
