/*
 * Answers the tests' questions from kernel text files, scanning smaps for the mapping around an
 * address and reading the system-wide huge page mode.
 */
#include "codec/PageAdviceTesting.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace zarn::codec::testing {

std::string mappingFlags(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto addr = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // Only a mapping's header line starts with a hexadecimal range such as 1000-2000; its end is
    // exclusive.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= addr && addr < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // Keeps the space after the colon and adds one at the end, so " hg " matches a whole flag in
      // any position.
      return line.substr(8) + " ";
    }
  }
  return "";
}

bool markedForHugePages(const void* at) { return mappingFlags(at).find(" hg ") != std::string::npos; }

bool kernelHasHugePages() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(enabled, modes) && modes.find("[never]") == std::string::npos;
}

}  // namespace zarn::codec::testing
