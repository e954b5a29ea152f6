#include "src/Zarn/Script/Common_Output.hpp"

#include <cstdio>

namespace zarn::script {

void writeStandardOutput(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

void flushStandardOutput() { std::fflush(stdout); }

}  // namespace zarn::script
