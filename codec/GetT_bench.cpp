// Throughput of the resumable parser: one definite array of 100,000 small integers and one large
// byte string, decoded from one chunk and from 4 KiB chunks, against a plain loop that copies
// the same bytes chunk by chunk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/GetTRun.hpp"

namespace zarn::codec {
namespace {

constexpr std::size_t kItems = 100000;
constexpr std::size_t kStringBytes = 16 << 20;
constexpr std::size_t kChunk = 4096;

Bytes intArray() {
  std::vector<std::uint8_t> v;
  std::uint8_t head[9];
  // Nine bytes hold the longest CBOR header, one initial byte and an eight-byte argument; the
  // encoder moves pos to the end of what it wrote.
  OutputRange r{head, head + 9};
  encodeCborHeader(4, kItems, r);
  v.insert(v.end(), head, r.pos);
  for (std::size_t i = 0; i < kItems; ++i) {
    // Values 0..99: one-byte and two-byte items, alternately unsigned and negative.
    OutputRange h{head, head + 9};
    // Major type 1 stores -1 - argument, so i = 99 encodes -100. In each hundred items 24
    // arguments fit in the initial byte and 76 need a second one, which makes about 176,000 bytes
    // in all.
    encodeCborHeader(i % 2 == 0 ? 0 : 1, static_cast<std::int64_t>(i % 100), h);
    v.insert(v.end(), head, h.pos);
  }
  return Bytes::adopt(std::move(v));
}

Bytes bigString() {
  std::vector<std::uint8_t> v = {0x5a};
  // The length follows in big-endian order: 16 << 20 is 0x01000000, giving 01 00 00 00.
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(kStringBytes >> s));
  v.resize(v.size() + kStringBytes, 0x5c);
  return Bytes::adopt(std::move(v));
}

std::vector<Bytes> split(const Bytes& b, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < b.size(); i += size) out.push_back(b.slice(i, size));
  return out;
}

// Feeds the chunks in order; the parser must be done when they run out.
template <class P>
auto runOver(const P& parser, const std::vector<Bytes>& chunks) {
  // The position is local to the call, so the same chunk list can be replayed in each benchmark
  // iteration.
  std::size_t i = 0;
  return driveGetT(parser, [&]() -> std::optional<Bytes> {
    if (i == chunks.size()) return std::nullopt;
    return chunks[i++];
  });
}

auto intArrayParser() {
  // Each item parser receives the sum so far and yields the new one, so the array is folded
  // without storing its elements.
  auto item = [](std::int64_t sum) {
    auto integer = expectMajorType([](std::uint8_t m) { return m <= 1; },
                                   [](std::uint8_t m) { return invalidMajorTypeMessage(0, m); });
    // For major type 1 the value is -1 - argument: an argument of 99 subtracts 100 from the sum.
    return fmapGetT(
        [sum](CborHeader h) { return sum + (h.major == 0 ? *h.argument : -1 - *h.argument); }, integer);
  };
  return bindGetT(expectHeader(4), [item](std::optional<std::int64_t> n) {
    return getCborItems(n, std::int64_t{0}, item);
  });
}

// The payload is copied into `out`, as a visitor that writes it somewhere would.
auto bigStringParser(std::uint8_t* out) {
  // The buffer must have room for the length that the header declares; the length is dereferenced,
  // so the input has to be a definite string.
  return bindGetT(expectHeader(2), [out](std::optional<std::int64_t> n) {
    return takeBytesFold(
        [out](std::size_t at, const Bytes& piece) {
          // The copy happens when the returned action runs, so it captures the piece by value and
          // not the reference parameter. Its result is the offset for the next piece: 4096 bytes
          // written at 0 give 4096.
          return [out, at, piece] {
            std::memcpy(out + at, piece.data(), piece.size());
            return at + piece.size();
          };
        },
        *n, std::size_t{0});
  });
}

// The baseline for both parsers. The total must equal the sum of the chunk sizes, because it sizes
// the output buffer that the copies fill from the front.
void copyLoop(benchmark::State& state, const std::vector<Bytes>& chunks, std::size_t total, std::size_t items) {
  std::vector<std::uint8_t> out(total);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const Bytes& c : chunks) {
      std::memcpy(out.data() + at, c.data(), c.size());
      at += c.size();
    }
    // The copied bytes are not read afterwards; these two calls keep the optimiser from dropping
    // the copies.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void BM_IntArray(benchmark::State& state) {
  Bytes data = intArray();
  // Argument 0 gives one whole chunk and 1 gives 4 KiB chunks; the splitting is done before the
  // timed loop.
  std::vector<Bytes> chunks = state.range(0) ? split(data, kChunk) : std::vector<Bytes>{data};
  auto parser = intArrayParser();
  for (auto _ : state) {
    auto r = runOver(parser, chunks);
    if (!r.ok()) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_IntArray)->Arg(0)->Arg(1)->ArgName("chunked4k");

void BM_IntArrayCopy(benchmark::State& state) {
  Bytes data = intArray();
  std::vector<Bytes> chunks = state.range(0) ? split(data, kChunk) : std::vector<Bytes>{data};
  // Passing the encoded size and the same item count as BM_IntArray makes the two rates directly
  // comparable.
  copyLoop(state, chunks, data.size(), kItems);
}
BENCHMARK(BM_IntArrayCopy)->Arg(0)->Arg(1)->ArgName("chunked4k");

void BM_ByteString(benchmark::State& state) {
  Bytes data = bigString();
  std::vector<Bytes> chunks = state.range(0) ? split(data, kChunk) : std::vector<Bytes>{data};
  std::vector<std::uint8_t> out(kStringBytes);
  // The parser keeps a raw pointer into out, so the vector must not be resized or destroyed while
  // the parser is in use.
  auto parser = bigStringParser(out.data());
  for (auto _ : state) {
    auto r = runOver(parser, chunks);
    if (!r.ok()) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  // One item here is a whole string, so the item rate counts strings decoded per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ByteString)->Arg(0)->Arg(1)->ArgName("chunked4k");

void BM_ByteStringCopy(benchmark::State& state) {
  Bytes data = bigString();
  std::vector<Bytes> chunks = state.range(0) ? split(data, kChunk) : std::vector<Bytes>{data};
  // This loop copies the five header bytes as well, so the total is the encoded size and not
  // kStringBytes.
  copyLoop(state, chunks, data.size(), 1);
}
BENCHMARK(BM_ByteStringCopy)->Arg(0)->Arg(1)->ArgName("chunked4k");

}  // namespace
}  // namespace zarn::codec
