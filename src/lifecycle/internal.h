// Helpers shared by the maintenance passes of this module only.
#pragma once

#include <string>

#include "store/store.h"

namespace mnemora {

// Moves the file at `from` to `to` with `bytes` as its new content: the
// source is rewritten in place, then renamed (atomic within one file system),
// so the memory is always in exactly one file. On failure the source keeps
// its old content and place, and `to` is as it was. Moves across file
// systems are refused (the memory stays where it was).
bool relocateFile(const std::string& from, const std::string& to, const std::string& bytes);

// Moves the file at `from` to `to` first, then gives it `bytes` in place: a
// crash in between leaves the old content at the new place. On failure the
// file is back at `from` unchanged, except when it cannot be moved back: then
// it stays at `to` with its old content and the move counts as done. Moves
// across file systems are refused.
bool moveThenRewrite(const std::string& from, const std::string& to, const std::string& bytes);

// Moves a long-term memory into the archive with state "archive", keeping
// every other header field and its current body. False (and the memory left
// in the tree) when its id fails the name rules or any step fails.
bool archiveEntry(const std::string& root, const MemoryEntry& entry);

// The file a scanned entry came from; entryPath when the scan gave none.
std::string sourcePathOf(const std::string& root, const MemoryEntry& entry);

// Writes one progress line to standard output and flushes it; control bytes
// before the closing line feed are escaped.
void printLine(const std::string& text);

}  // namespace mnemora
