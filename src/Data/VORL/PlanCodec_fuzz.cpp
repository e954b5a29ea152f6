// Fuzzes the plan decoder: any input either fails or gives a plan; read whole or in two chunks
// it gives the same outcome, and a plan it gives encodes to bytes that decode to that plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "codec/GetT.hpp"
#include "src/Data/VORL/PlanCodec.hpp"

namespace {

using zarn::codec::Bytes;

struct Outcome {
  std::optional<zarn::vorl::Plan> plan;
  std::string message;
  bool finished = false;
};

Outcome feed(const Bytes& a, const Bytes& b) {
  Outcome out;
  zarn::codec::GetT<zarn::vorl::Plan> p = zarn::vorl::planValueDecoder();
  for (const Bytes* chunk : {&a, &b}) {
    auto r = p(*chunk);
    if (auto* k = std::get_if<1>(&r)) {
      p = std::move(k->next);
      continue;
    }
    out.finished = true;
    if (auto* d = std::get_if<0>(&r)) out.plan.emplace(std::move(d->value));
    else out.message = std::get_if<2>(&r)->message;
    return out;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes input = Bytes::copy(data, size);
  Outcome whole = feed(input, Bytes());
  Outcome split = feed(input.take(size / 2), input.drop(size / 2));
  if (whole.finished != split.finished || whole.plan.has_value() != split.plan.has_value() ||
      whole.message != split.message)
    std::abort();
  if (whole.plan) {
    if (!(*whole.plan == *split.plan)) std::abort();
    Outcome again = feed(zarn::vorl::planBytes(*whole.plan), Bytes());
    if (!again.plan || !(*again.plan == *whole.plan)) std::abort();
  }
  return 0;
}
