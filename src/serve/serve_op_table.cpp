// The operation table: request "op" name -> handler, in the host protocol's
// order. A new operation is one row here plus its handler.
#include "serve/serve.h"

namespace mnemora {

namespace {

// Searched in order; the first exact, case-sensitive match runs.
const ServeOp kServeOps[] = {
    {"ping", opPing},
    {"gpu", opGpu},
    {"quota", opQuota},
    {"setthreads", opSetthreads},
    {"query", opQuery},
    {"write", opWrite},
    {"stm", opStm},
    {"consolidate", opConsolidate},
    {"touch", opTouch},
    {"forget", opForget},
    {"revive", opRevive},
    {"sweep", opSweep},
    {"ttlclean", opTtlclean},
    {"pendexpire", opPendexpire},
    {"pendadd", opPendadd},
    {"pendconfirm", opPendconfirm},
    {"importmd", opImportmd},
    {"cluster", opCluster},
    {"graphstats", opGraphstats},
    {"relink", opRelink},
    {"get", opGet},
    {"index", opIndex},
    {"export", opExport},
    {"importjson", opImportjson},
    {"list", opList},
    {"history", opHistory},
    {"distill", opDistill},
    {"backfill", opBackfill},
    {"purge_backfill", opPurgeBackfill},
    {"versions", opVersions},
    {"restore", opRestore},
    {"correct", opCorrect},
    {"delete", opDelete},
    {"pin", opPin},
    {"dedupe", opDedupe},
    {"shutdown", opShutdown},
};

}  // namespace

const ServeOp* findServeOp(const std::string& name) {
  for (const ServeOp& op : kServeOps) {
    if (name == op.name) return &op;
  }
  return nullptr;
}

}  // namespace mnemora
