// Keeps the direct decoder and the visitor decoder of the same containers one grammar: on any
// input, whole, cut where the input says and (when short) one byte per chunk, both give the same
// value or the same message, the same count and the same bytes left over. The containers are
// integer lists, alone, in a list and under text keys, which the direct decoder reads in a loop
// of their own, and lists of texts under text keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/DirectDesc.hpp"
#include "codec/GetT.hpp"
#include "codec/Instances.hpp"

namespace {

using namespace zarn::codec;
using zarn::codec::testing::feedChunks;

using IntList = std::vector<std::int64_t>;
using IntLists = std::vector<IntList>;
using KeyedLists = std::map<std::string, IntList>;
using Texts = std::map<std::string, std::vector<std::string>>;

template <class T>
void check(const Bytes& input, std::uint8_t cut) {
  GetT<T> direct(direct::DecodeP<T>{direct::descOf<T>()});
  GetT<T> visitor(decodeIncremental<T>(buildHylo<T>()));
  std::vector<std::vector<Bytes>> splits = {{input}};
  std::size_t at = cut % (input.size() + 1);
  splits.push_back({input.take(at), input.drop(at)});
  if (input.size() <= 64) {
    std::vector<Bytes> ones;
    for (std::size_t i = 0; i < input.size(); ++i) ones.push_back(input.slice(i, 1));
    splits.push_back(ones);
  }
  for (const auto& chunks : splits) {
    auto d = feedChunks(direct, chunks);
    auto v = feedChunks(visitor, chunks);
    if (d.ok() != v.ok() || d.message != v.message || d.leftover.view() != v.leftover.view()) std::abort();
    if (d.ok() && !(*d.value == *v.value)) std::abort();
    if (chunks.size() == 1 && d.lastConsumed != v.lastConsumed) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Bytes input = Bytes::copy(data + 2, size - 2);
  switch (data[0] % 4) {
    case 0: check<IntList>(input, data[1]); break;
    case 1: check<IntLists>(input, data[1]); break;
    case 2: check<KeyedLists>(input, data[1]); break;
    default: check<Texts>(input, data[1]); break;
  }
  return 0;
}
