// Keeps the direct and the visitor plan encoders one grammar: for a plan made from the input,
// the direct encoder hands over the visitor encoder's chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanDirect.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarn::vorl::testing::ByteSource r(data, size);
  zarn::vorl::Plan p = r.plan();
  if (zarn::vorl::planDirectChunks(p) != zarn::vorl::planVisitorChunks(p)) std::abort();
  return 0;
}
