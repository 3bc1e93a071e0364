// Operating-system services the rest of mnemora needs, behind one thin layer.
// Everything here is Linux; the rest of the program never includes system
// headers for these concerns directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mnemora {

// Console output is UTF-8 already; kept as a call so start-up reads the same
// on every platform.
void setConsoleUtf8();

// Command-line text arrives in UTF-8, so conversion is the identity.
std::string argumentToUtf8(const char* arg);

// Seconds since the Unix epoch from the system clock.
int64_t nowSeconds();

// Logical processors the system reports; 0 when unknown.
int hardwareThreads();

// Directory of the running executable (no trailing separator); "" on failure.
std::string executableDir();

// The user's home directory ($HOME), "" when unset.
std::string homeDir();

// The temporary directory: $TMPDIR when set, else "/tmp".
std::string tempDir();

// Built-in memory root: $HOME/orvane_Memory, or ./orvane_Memory without HOME.
std::string defaultMemoryRoot();

// Default index path for a root as command handlers derive it.
std::string defaultIndexPathFor(const std::string& root);

// Cumulative processor times in clock ticks, summed over all processors.
// kernel includes idle time, as the system-times convention expects.
bool processorTimes(uint64_t& idle, uint64_t& kernel, uint64_t& user);

// Name of the first display adapter the system lists; "" when there is none.
std::string displayAdapterName();

// Dynamic libraries. openLibrary tries a bare file name beside the program
// first, then the system's search; nullptr and error filled on failure.
void* openLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);

// True when the file descriptor is a terminal (progress output goes there).
bool isTerminal(int fd);

// Progress of a long pass on standard error, only when it is a terminal:
// "\r[label] done/total", finished by a line feed when done == total.
// Standard output is never touched.
void showProgress(const char* label, size_t done, size_t total);

}  // namespace mnemora
