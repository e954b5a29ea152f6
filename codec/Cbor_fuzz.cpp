// Fuzz target: decodes random input whole and split into chunks at pseudo-random points (empty
// chunks included) and requires the same outcome: value, message and leftover, and the same
// digest of the consumed bytes. Decoders: any CBOR item (header reader, item loop, exact reads),
// and generic records and variants (tags, field arrays, recursion, always-tagged types). A
// generic value that decodes must encode to bytes that decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/GetTHashed.hpp"
#include "codec/GenericCodecTesting.hpp"
#include "codec/CodecTesting.hpp"
#include "codec/IncrementalChunks.hpp"

namespace zarn::codec {
namespace {

using testing::Rope;

std::string hexOf(const Bytes& b) { return testing::hex(b); }

// Renderings are ropes: every item and every piece adds to the text in O(1), and a continuation
// that keeps the text so far copies it in O(1), so that rendering is linear in the input.
GetT<Rope> anyItem();

// The items of an array or map (pairs counted twice), each rendered after the previous ones.
GetT<Rope> items(std::optional<std::int64_t> count, Rope open) {
  return fmapGetT([](Rope s) { return s + ")"; },
                  getCborItems(count, std::move(open), [](Rope s) {
                    return fmapGetT([s](Rope item) { return s + item + ","; }, nestedGetT(anyItem()));
                  }));
}

GetT<Rope> bytesOfLength(std::int64_t n, Rope prefix) {
  return takeBytesFold([](Rope s, const Bytes& piece) { return [s, piece] { return s + hexOf(piece); }; }, n,
                       std::move(prefix));
}

// One CBOR item of any kind, rendered as text that shows everything read.
GetT<Rope> anyItem() {
  auto any = expectMajorType([](std::uint8_t) { return true; }, [](std::uint8_t) { return std::string(); });
  return bindGetT(any, [](CborHeader h) -> GetT<Rope> {
    std::string arg = h.argument ? std::to_string(*h.argument) : "_";
    switch (h.major) {
      case 0: return pureGetT(Rope("u" + arg));
      case 1: return pureGetT(Rope("n" + arg));
      case 2:
      case 3:
        if (h.argument) return bytesOfLength(*h.argument, "s" + std::to_string(h.major) + ":");
        return items(std::nullopt, "s" + std::to_string(h.major) + "(");
      case 4: return items(h.argument, "a(");
      case 5:
        if (h.argument && *h.argument > INT64_MAX / 2) return failGetT<Rope>("huge map");
        // A negative count stays negative, and is refused by the item loop.
        return items(h.argument && *h.argument > 0 ? std::optional<std::int64_t>(*h.argument * 2) : h.argument,
                     "m(");
      case 6: return fmapGetT([arg](Rope v) { return Rope("t" + arg + ":") + v; }, nestedGetT(anyItem()));
      default:
        if (!h.argument) return failGetT<Rope>("unexpected break");
        return pureGetT(Rope("f" + arg));
    }
  });
}

std::string render(const Rope& s) { return s.str(); }
template <class T>
std::string render(const T& value) {
  return testing::hex(encodeToLazyBytes(value).concat());
}

struct Outcome {
  bool ok = false;
  std::string text;  // value or message
  std::string leftover;
  std::string digest;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <class P>
Outcome run(const P& parser, const std::vector<Bytes>& chunks) {
  auto out = testing::feedChunks(runGetTHashed(parser), chunks);
  Outcome o;
  o.ok = out.ok();
  o.leftover = hexOf(out.leftover);
  if (out.ok()) {
    o.text = render(out.value->second);
    o.digest = hexText(out.value->first.span());
  } else {
    o.text = out.message;
  }
  return o;
}

template <class P>
void check(const P& parser, const Bytes& input, std::uint32_t seed) {
  const std::size_t size = input.size();
  Outcome whole = run(parser, {input});
  for (int round = 0; round < 3; ++round) {
    std::vector<Bytes> chunks;
    std::size_t pos = 0;
    while (pos < size) {
      seed = seed * 1103515245u + 12345u;
      std::size_t len = (seed >> 16) % (round == 0 ? 2 : round == 1 ? 5 : 64);
      chunks.push_back(input.slice(pos, len));
      pos += len;
    }
    chunks.push_back(Bytes());
    if (!(run(parser, chunks) == whole)) std::abort();
  }
  if (whole.ok) {
    // The digest is that of exactly the consumed bytes.
    Sha256 h;
    h.update(input.take(size - whole.leftover.size() / 2));
    Sha2_256 d = h.finish();
    if (hexText(d.span()) != whole.digest) std::abort();
  }
}

// A generic value that decodes re-encodes to bytes that decode to the same value.
template <class T>
void checkGeneric(const Bytes& input, std::uint32_t seed) {
  check(testing::decoder<T>(), input, seed);
  auto out = testing::feedChunks(testing::decoder<T>(), {input});
  if (!out.ok()) return;
  Bytes again = encodeToLazyBytes(*out.value).concat();
  auto back = testing::feedChunks(testing::decoder<T>(), {again});
  if (!back.ok() || !(*back.value == *out.value) || !back.leftover.empty()) std::abort();
}

}  // namespace
}  // namespace zarn::codec

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::codec;
  if (size == 0) return 0;
  // The first byte picks the decoder; the rest is its input. Split points come from a small
  // generator seeded by the input itself.
  Bytes input = Bytes::copy(data + 1, size - 1);
  std::uint32_t seed = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
  switch (data[0] % 5) {
    case 0: check(anyItem(), input, seed); break;
    case 1: checkGeneric<Tree>(input, seed); break;
    case 2: checkGeneric<Five>(input, seed); break;
    case 3: checkGeneric<Planish>(input, seed); break;
    default: checkGeneric<Tagged<ABC>>(input, seed); break;
  }
  return 0;
}
