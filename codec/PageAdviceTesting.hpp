// Test support: what the kernel was told about the memory at an address, read from the
// process's own mapping table (/proc/self/smaps).
#pragma once

#include <string>

namespace zarn::codec::testing {

// The flags (VmFlags) of the mapping that holds `at`, each followed by a space; empty where no
// mapping holds it.
std::string mappingFlags(const void* at);

// Whether the mapping that holds `at` is marked for transparent huge pages.
bool markedForHugePages(const void* at);

// Whether the kernel has transparent huge pages at all (marking memory for them can succeed).
bool kernelHasHugePages();

}  // namespace zarn::codec::testing
