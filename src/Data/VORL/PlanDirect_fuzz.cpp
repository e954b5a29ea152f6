// Keeps the direct and the visitor plan decoders one grammar: on any input (raw, or a plan made
// from the input, encoded and damaged at one byte), split in the way and where the input says,
// inside as many nested levels as it says, both decoders give the same value or message and
// counts, and each continuation run twice gives the same again; an undamaged plan's encoding
// reads back as that plan, all of it. The encoders are held to the visitor encoders' chunks by
// PlanEncode_fuzz, so that each input here costs decodes only. The visitor codecs, the
// reference here, are linked without coverage instrumentation (see CMakeLists.txt): the
// fuzzer's bookkeeping per input, which cost more than the decoding, follows the direct codecs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/GetT.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanDirect.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace {

using zarn::codec::Bytes;
using zarn::codec::GetT;
namespace vorl = zarn::vorl;

template <class A>
GetT<A> nestedIn(GetT<A> p, int levels) {
  for (int i = 0; i < levels; ++i) p = GetT<A>(zarn::codec::nestedGetT(std::move(p)));
  return p;
}

// `splits` picks one way of cutting the input: whole, one cut, two cuts, or a cut every `step`
// bytes (every byte when `step` is 1; at most 64 chunks). Each input is decoded in that way
// only, four times over (both decoders, each continuation twice), so that an input costs a few
// decodes; the fuzzer reaches every way, and every cut, through the inputs. Gives the outcome.
template <class A>
vorl::testing::Outcome<A> check(GetT<A> direct, GetT<A> visitor, const Bytes& input, const std::uint8_t* ctl,
                                unsigned splits) {
  int outer = ctl[0] < 200 ? 0 : ctl[0] - 200;  // up to 55 levels around, so the limit is reached
  direct = nestedIn(std::move(direct), outer);
  visitor = nestedIn(std::move(visitor), outer);
  const std::size_t n = input.size();
  std::vector<std::size_t> cut;
  std::size_t a = ctl[2] % (n + 1), b = ctl[3] % (n + 1);
  switch (splits) {
    case 0: break;
    case 1: cut = {ctl[1] % (n + 1)}; break;
    case 2: cut = {std::min(a, b), std::max(a, b)}; break;
    default: {
      std::size_t step = std::max<std::size_t>(1 + ctl[1] % 4, (n + 63) / 64);
      for (std::size_t c = step; c < n; c += step) cut.push_back(c);
    }
  }
  std::vector<Bytes> chunks = vorl::testing::cutAt(input, cut);
  vorl::testing::Outcome<A> d, v;
  if (!vorl::testing::runTwice(direct, chunks, d) || !vorl::testing::runTwice(visitor, chunks, v) || !(d == v))
    std::abort();
  return v;
}

// The low two bits of `kind` pick the decoder, the next two the splits.
void checkRaw(std::uint8_t kind, const Bytes& input, const std::uint8_t* ctl) {
  unsigned splits = (kind >> 2) & 3;
  switch (kind % 4) {
    case 0: check(vorl::planDirectDecoder(), vorl::planVisitorDecoder(), input, ctl, splits); break;
    case 1: check(vorl::buildDirectDecoder(), vorl::buildVisitorDecoder(), input, ctl, splits); break;
    case 2: check(vorl::planMetaDirectDecoder(), vorl::planMetaVisitorDecoder(), input, ctl, splits); break;
    default: check(vorl::envValueDirectDecoder(), vorl::envValueVisitorDecoder(), input, ctl, splits); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const std::uint8_t* ctl = data + 1;
  const std::uint8_t* body = data + 6;
  std::size_t n = size - 6;
  if (data[0] & 0x80) {
    checkRaw(data[0], Bytes::copy(body, n), ctl);
    return 0;
  }
  vorl::testing::ByteSource r(body, n);
  vorl::Plan p = r.plan();
  Bytes bytes = vorl::planBytes(p);
  if (data[0] & 0x40) {
    std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    v[ctl[4] * 37u % v.size()] = ctl[3];
    checkRaw(data[0] & 0x0C, Bytes::adopt(std::move(v)), ctl);
    return 0;
  }
  // However it is cut, the encoding reads as the plan and all of it (inside outer levels,
  // unless the nesting limit is met first).
  auto back = check(vorl::planDirectDecoder(), vorl::planVisitorDecoder(), bytes, ctl, (data[0] >> 2) & 3);
  bool nested = ctl[0] >= 200;
  if (back.kind == 0 ? !(*back.value == p) || !back.rest.empty() : !nested) std::abort();
  return 0;
}
