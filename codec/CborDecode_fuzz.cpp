// Fuzz target of the typed decoders: the first byte picks a decoder, the next two pick cut
// points, and the rest is decoded whole and cut into three chunks with an empty one between;
// both runs must give the same value or message and leave the same bytes unconsumed.
#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/CborDecodeContainer.hpp"
#include "codec/CborDecodeNumber.hpp"
#include "codec/CborDecodeSamples.hpp"
#include "codec/CborDecodeString.hpp"
#include "codec/CodecTesting.hpp"
#include "codec/GetT.hpp"
#include "codec/Show.hpp"

using namespace zarn::codec;

namespace {

struct Outcome {
  bool done = false;
  std::string text;  // the rendered value, the message, or "partial"
  std::string leftover;
  bool operator==(const Outcome&) const = default;
};

template <class P>
Outcome feed(const P& p, const std::vector<Bytes>& chunks) {
  using A = parser_value_t<P>;
  GetT<A> current(p);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ResultT<A> r = current(chunks[i]);
    if (auto* k = std::get_if<1>(&r)) {
      current = std::move(k->next);
      continue;
    }
    Outcome o;
    const Bytes* rest;
    std::int64_t consumed;
    if (auto* d = std::get_if<0>(&r)) {
      o.done = true;
      o.text = d->value;
      rest = &d->rest;
      consumed = d->consumed;
    } else {
      auto& e = *std::get_if<2>(&r);
      o.text = e.message;
      rest = &e.rest;
      consumed = e.consumed;
    }
    if (consumed < 0 || static_cast<std::size_t>(consumed) + rest->size() != chunks[i].size()) abort();
    o.leftover = rest->toString();
    for (std::size_t j = i + 1; j < chunks.size(); ++j) o.leftover += chunks[j].toString();
    return o;
  }
  return {false, "partial", ""};
}

std::string hexOf(const Bytes& b) { return hexText(b.span()); }

auto render = [](auto v) { return [v] { return std::to_string(v); }; };
auto renderBytes = [](Bytes b) { return [b] { return hexOf(b); }; };
auto renderShort = [](ShortBytes b) { return [b] { return hexOf(b.toBytes()); }; };
// The text of a lazy string is a rope: a piece per chunk adds in O(1), however many chunks.
auto lazyBegin = [](std::optional<std::int64_t> n) {
  return [n] { return zarn::codec::testing::Rope((n ? std::to_string(*n) : std::string("-")) + ":"); };
};
auto lazyChunk = [](zarn::codec::testing::Rope s, Bytes b) { return [s, b] { return s + hexOf(b); }; };
auto lazyEnd = [](zarn::codec::testing::Rope s) { return [s] { return s.str(); }; };
// Renders a rebuilt list or map, as the continuation of a build visitor.
auto listText = [](const std::vector<samples::Num>& v) -> Step<std::string> {
  std::string s;
  for (const auto& n : v) s += std::to_string(n.v) + ",";
  return pure(s);
};
auto strictText = [](const StrictList<samples::Num>& l) { return listText(l.list); };
auto mapText = [](const std::map<samples::Num, samples::Num>& m) -> Step<std::string> {
  std::string s;
  for (const auto& [k, x] : m) s += std::to_string(k.v) + "=" + std::to_string(x.v) + ",";
  return pure(s);
};

template <class P>
void check(const P& p, const Bytes& input, std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  Outcome whole = feed(p, {input});
  Outcome split = feed(p, {input.take(a), Bytes(), input.slice(a, b - a), input.drop(b)});
  if (!(whole == split)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  Bytes input = Bytes::copy(data + 3, size - 3);
  std::size_t a = data[1] % (input.size() + 1), b = data[2] % (input.size() + 1);
  switch (data[0] % 13) {
    case 0: check(getCborInt(render), input, a, b); break;
    case 1: check(getCborWord8(render), input, a, b); break;
    case 2: check(getCborDouble([](double d) { return [d] { return std::to_string(std::bit_cast<std::uint64_t>(d)); }; }), input, a, b); break;
    case 3: check(getCborFloat([](float f) { return [f] { return std::to_string(std::bit_cast<std::uint32_t>(f)); }; }), input, a, b); break;
    case 4: check(getCborText(renderBytes), input, a, b); break;
    case 5: check(getCborStrictByteString(renderBytes), input, a, b); break;
    case 6: check(getCborByteString(renderShort), input, a, b); break;
    case 7: check(getCborLazyByteString(lazyBegin, lazyChunk, lazyEnd), input, a, b); break;
    case 8: check(getCborLazyText(lazyBegin, lazyChunk, lazyEnd), input, a, b); break;
    case 9: check(getCborList(samples::DecodeNum{}, bindList(buildList<samples::Num>(), listText)), input, a, b); break;
    case 10:
      check(getCborStrictList(samples::DecodeNum{}, bindStrictList(buildStrictList<samples::Num>(), strictText)), input, a, b);
      break;
    case 11: check(getCborMap(samples::DecodeNum{}, samples::DecodeNum{}, bindMap(buildMap<samples::Num, samples::Num>(), mapText)), input, a, b); break;
    default: check(samples::DecodeTree{}(samples::renderTree()), input, a, b); break;
  }
  return 0;
}
