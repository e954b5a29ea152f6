#include "src/Zarn/Script/Common_Output.hpp"

#include <cstdio>

#include "src/Realize/Store.hpp"

namespace zarn::script {

void writeStandardOutput(std::string_view text) {
  if (text.empty()) return;
  // What the text names of the store is durable before it can leave the process.
  realize::settleDeferredPuts();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void flushStandardOutput() { std::fflush(stdout); }

}  // namespace zarn::script
