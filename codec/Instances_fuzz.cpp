// Fuzz target of the codecs of the base types and containers: any input that decodes as a
// nested value must encode to bytes that decode, under a split into two chunks, to the same
// value, and encoding that value again must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/GetTRun.hpp"
#include "codec/Instances.hpp"

namespace {

using namespace zarn::codec;

using Value = std::map<std::string, std::tuple<std::vector<std::optional<std::int64_t>>,
                                              StrictList<bool>, std::pair<Bytes, std::string>>>;

}  // namespace

// The value's codec is compiled once, in InstancesNested{Decode,Encode}_fuzzing.cpp.
ZARN_TESTING_CODEC(Value)

namespace {

std::optional<Value> decode(const std::vector<Bytes>& chunks) {
  auto r = runGetTOnChunks(zarn::codec::testing::TestingCodec<Value>::decoder(),
                           LazyBytes::fromChunks(chunks));
  if (!r.ok()) return std::nullopt;
  return std::move(r.value().first);
}

Bytes encode(const Value& v) {
  return zarn::codec::testing::concat(zarn::codec::testing::TestingCodec<Value>::encodeChunks(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes input = Bytes::copy(data, size);
  std::optional<Value> v;
  try {
    v = decode({input});
  } catch (const StepFailure&) {
    return 0;  // a value the rebuilding visitor refuses
  }
  if (!v) return 0;
  Bytes bytes = encode(*v);
  std::size_t cut = size == 0 ? 0 : data[0] % (bytes.size() + 1);
  std::optional<Value> back = decode({bytes.take(cut), bytes.drop(cut)});
  if (!back || !(*back == *v)) std::abort();
  if (!(encode(*back) == bytes)) std::abort();
  return 0;
}
