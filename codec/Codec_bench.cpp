// Throughput of the CBOR codec on two inputs:
//  (a) a record-shaped value of about 10 KB: a record holding a map of records, each with
//      texts, a byte string, a list of texts and a map of integers, and a list of integers.
//      (No optional values: libcbor 0.8 refuses the tags 6 to 20 they carry.)
//  (b) a lazy byte string of 64 MiB held in 64 KiB chunks;
//  (c) a list of 2000 integers.
// (a) and (c) are also decoded by the direct codec (Direct.hpp) from descriptors of the same types.
// Each is encoded, and decoded from one chunk and from 4 KiB chunks. For (a) libcbor's
// cbor_load decodes the same bytes (when libcbor is there); for (b) a plain copy of the same
// bytes is the baseline, once into one buffer, once into a buffer per chunk and once into slabs
// of huge pages as the decoder copies a long string.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec/ByteSlab.hpp"
#include "codec/DirectDesc.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/GetTRun.hpp"
#include "codec/HyloBytes.hpp"
#include "codec/IncrementalChunks.hpp"
#include "codec/Instances.hpp"

#ifdef ZARN_HAVE_LIBCBOR
#include <cbor.h>
#endif

namespace bench {

using namespace zarn::codec;

struct Item {
  std::string name;
  Bytes blob;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> attrs;
  std::string note;
};

struct Doc {
  std::string title;
  std::map<std::string, Item> items;
  std::vector<std::int64_t> numbers;
};

}  // namespace bench

template <>
struct zarn::codec::Generic<bench::Item>
    : zarn::codec::Record<bench::Item, &bench::Item::name, &bench::Item::blob, &bench::Item::tags,
                          &bench::Item::attrs, &bench::Item::note> {};
template <>
struct zarn::codec::Incremental<bench::Item> : zarn::codec::GenericIncremental<bench::Item> {};
template <>
struct zarn::codec::Generic<bench::Doc>
    : zarn::codec::Record<bench::Doc, &bench::Doc::title, &bench::Doc::items, &bench::Doc::numbers> {};
template <>
struct zarn::codec::Incremental<bench::Doc> : zarn::codec::GenericIncremental<bench::Doc> {};

namespace bench {

Doc makeDoc() {
  Doc d;
  d.title = "a record-shaped value for the codec benchmark";
  for (int i = 0; i < 40; ++i) {
    Item it;
    it.name = "item-" + std::to_string(i);
    std::string blob(48 + i % 16, '\0');
    for (std::size_t j = 0; j < blob.size(); ++j) blob[j] = static_cast<char>(i * 31 + j);
    it.blob = Bytes::copy(blob);
    it.tags = {"alpha", "beta-" + std::to_string(i), "gamma"};
    it.attrs = {{"size", i * 1000}, {"mode", 0644}, {"count", -i}, {"offset", i * 65536LL}};
    it.note = i % 2 == 0 ? "even entries carry a note of some length" : "";
    d.items.emplace("key-" + std::to_string(1000 + i), std::move(it));
  }
  for (int i = 0; i < 300; ++i) d.numbers.push_back(i * i * 37 - 5000);
  return d;
}

// Collects the chunks of an encoding without copying them.
ChunkConsumer collect(std::vector<Bytes>& out) {
  return [&out](Bytes b) -> Step<Unit> {
    return [&out, b = std::move(b)] {
      out.push_back(b);
      return Unit{};
    };
  };
}

Bytes joined(const std::vector<Bytes>& chunks) {
  std::vector<std::uint8_t> v;
  for (const Bytes& c : chunks) v.insert(v.end(), c.begin(), c.end());
  return Bytes::adopt(std::move(v));
}

std::vector<Bytes> splitInto(const Bytes& b, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < b.size(); off += size) out.push_back(b.slice(off, size));
  return out;
}

const Doc& doc() {
  static const Doc d = makeDoc();
  return d;
}
const Bytes& docBytes() {
  static const Bytes b = encodeToLazyBytes(doc()).concat();
  return b;
}

constexpr std::size_t kLazySize = std::size_t{64} << 20;
constexpr std::size_t kLazyChunk = std::size_t{64} << 10;

const LazyBytes& lazyValue() {
  static const LazyBytes v = [] {
    std::vector<Bytes> chunks;
    for (std::size_t off = 0; off < kLazySize; off += kLazyChunk) {
      std::vector<std::uint8_t> c(kLazyChunk);
      for (std::size_t j = 0; j < c.size(); j += 4096) c[j] = static_cast<std::uint8_t>(off >> 16);
      chunks.push_back(Bytes::adopt(std::move(c)));
    }
    return LazyBytes::fromChunks(std::move(chunks));
  }();
  return v;
}
const Bytes& lazyBytes() {
  static const Bytes b = [] {
    std::vector<Bytes> chunks;
    performHylo(Incremental<LazyBytes>::encodeIncremental(collect(chunks)), lazyValue());
    return joined(chunks);
  }();
  return b;
}

template <class T>
T decodeOrDie(const LazyBytes& input) {
  auto r = runGetTOnChunks(decodeIncremental<T>(buildHylo<T>()), input);
  if (!r.ok()) throw std::runtime_error(r.message());
  return std::move(r.value().first);
}

// ---- (a) the record-shaped value --------------------------------------------------------------

// Encodes the value into a list of chunks, over and over.
template <class T>
void encodeLoop(benchmark::State& state, const T& value, std::size_t bytes) {
  for (auto _ : state) {
    std::vector<Bytes> chunks;
    performHylo(Incremental<T>::encodeIncremental(collect(chunks)), value);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_RecordEncode(benchmark::State& state) { encodeLoop(state, doc(), docBytes().size()); }
BENCHMARK(BM_RecordEncode);

void recordDecode(benchmark::State& state, std::size_t chunkSize) {
  LazyBytes input = LazyBytes::fromChunks(chunkSize ? splitInto(docBytes(), chunkSize)
                                                     : std::vector<Bytes>{docBytes()});
  for (auto _ : state) {
    Doc d = decodeOrDie<Doc>(input);
    benchmark::DoNotOptimize(d.items.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * docBytes().size()));
  state.counters["bytes"] = static_cast<double>(docBytes().size());
}
void BM_RecordDecodeOneChunk(benchmark::State& state) { recordDecode(state, 0); }
void BM_RecordDecode4KiBChunks(benchmark::State& state) { recordDecode(state, 4096); }
BENCHMARK(BM_RecordDecodeOneChunk);
BENCHMARK(BM_RecordDecode4KiBChunks);

template <class T>
T directOrDie(const LazyBytes& input) {
  auto r = runGetTOnChunks(direct::DecodeP<T>{direct::descOf<T>()}, input);
  if (!r.ok()) throw std::runtime_error(r.message());
  return std::move(r.value().first);
}

void recordDecodeDirect(benchmark::State& state, std::size_t chunkSize) {
  LazyBytes input = LazyBytes::fromChunks(chunkSize ? splitInto(docBytes(), chunkSize)
                                                     : std::vector<Bytes>{docBytes()});
  for (auto _ : state) {
    Doc d = directOrDie<Doc>(input);
    benchmark::DoNotOptimize(d.items.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * docBytes().size()));
}
void BM_RecordDecodeDirectOneChunk(benchmark::State& state) { recordDecodeDirect(state, 0); }
void BM_RecordDecodeDirect4KiBChunks(benchmark::State& state) { recordDecodeDirect(state, 4096); }
BENCHMARK(BM_RecordDecodeDirectOneChunk);
BENCHMARK(BM_RecordDecodeDirect4KiBChunks);

void BM_RecordEncodeDirect(benchmark::State& state) {
  for (auto _ : state) {
    Bytes b = direct::encodeBytes(*direct::descOf<Doc>(), &doc());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * docBytes().size()));
}
BENCHMARK(BM_RecordEncodeDirect);

#ifdef ZARN_HAVE_LIBCBOR
void libcborLoad(benchmark::State& state, const Bytes& b) {
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(b.data(), b.size(), &result);
    if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
      std::string m = "cbor_load failed: error " + std::to_string(result.error.code) + " at " +
                      std::to_string(result.error.position);
      state.SkipWithError(m.c_str());
      break;
    }
    benchmark::DoNotOptimize(item);
    cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
void BM_RecordDecodeLibcbor(benchmark::State& state) { libcborLoad(state, docBytes()); }
BENCHMARK(BM_RecordDecodeLibcbor);
#endif

// ---- (c) the list of 2000 integers ------------------------------------------------------------

using IntList = std::vector<std::int64_t>;
const IntList& intList() {
  static const IntList v = [] {
    IntList l;
    for (int i = 0; i < 2000; ++i) l.push_back(static_cast<std::int64_t>(i) * i * 7919 - 1000000);
    return l;
  }();
  return v;
}
const Bytes& intListBytes() {
  static const Bytes b = encodeToLazyBytes(intList()).concat();
  return b;
}

void BM_IntListDecode(benchmark::State& state) {
  LazyBytes input = LazyBytes::fromChunk(intListBytes());
  for (auto _ : state) {
    IntList l = decodeOrDie<IntList>(input);
    benchmark::DoNotOptimize(l.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * intListBytes().size()));
}
BENCHMARK(BM_IntListDecode);
void BM_IntListDecodeDirect(benchmark::State& state) {
  LazyBytes input = LazyBytes::fromChunk(intListBytes());
  for (auto _ : state) {
    IntList l = directOrDie<IntList>(input);
    benchmark::DoNotOptimize(l.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * intListBytes().size()));
}
BENCHMARK(BM_IntListDecodeDirect);
#ifdef ZARN_HAVE_LIBCBOR
void BM_IntListDecodeLibcbor(benchmark::State& state) { libcborLoad(state, intListBytes()); }
BENCHMARK(BM_IntListDecodeLibcbor);
#endif

// ---- (b) the 64 MiB lazy byte string ----------------------------------------------------------

void BM_LazyBytesEncode(benchmark::State& state) { encodeLoop(state, lazyValue(), kLazySize); }
BENCHMARK(BM_LazyBytesEncode)->Unit(benchmark::kMillisecond);

// Hands every chunk of v to f(data, size), in order, fetching each.
template <class F>
void eachChunk(const LazyBytes& v, F f) {
  for (auto c = v.cursor();;) {
    auto x = c.next();
    if (!x) break;
    f(x->data(), x->size());
  }
}

// Decodes into a lazy byte string and reads every chunk of the result.
void lazyDecode(benchmark::State& state, std::size_t chunkSize) {
  LazyBytes input = LazyBytes::fromChunks(chunkSize ? splitInto(lazyBytes(), chunkSize)
                                                     : std::vector<Bytes>{lazyBytes()});
  for (auto _ : state) {
    LazyBytes v = decodeOrDie<LazyBytes>(input);
    std::size_t total = 0;
    eachChunk(v, [&total](const std::uint8_t*, std::size_t n) { total += n; });
    if (total != kLazySize) state.SkipWithError("wrong size");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLazySize));
}
void BM_LazyBytesDecodeOneChunk(benchmark::State& state) { lazyDecode(state, 0); }
void BM_LazyBytesDecode4KiBChunks(benchmark::State& state) { lazyDecode(state, 4096); }
BENCHMARK(BM_LazyBytesDecodeOneChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LazyBytesDecode4KiBChunks)->Unit(benchmark::kMillisecond);

// The baseline: a plain copy of the encoded bytes into a new buffer.
void BM_LazyBytesPlainCopy(benchmark::State& state) {
  const Bytes& b = lazyBytes();
  for (auto _ : state) {
    std::vector<std::uint8_t> out(b.begin(), b.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLazySize));
}
BENCHMARK(BM_LazyBytesPlainCopy)->Unit(benchmark::kMillisecond);

// The same bytes copied as a decoded string of less than a slab is regrouped: read from the same
// 4 KiB chunks and copied into fresh buffers of the chunk sizes (the first of 4080 bytes, later
// ones of 32752), each becoming a chunk. The plain copy above gets its 64 MiB in one allocation;
// this one allocates a buffer per chunk. (The decoder copies a run of a slab or more into slabs
// of huge pages, which take one page fault per 2 MiB instead of one per 4 KiB.)
void BM_LazyBytesChunkedCopy(benchmark::State& state) {
  LazyBytes input = LazyBytes::fromChunks(splitInto(lazyBytes(), 4096));
  for (auto _ : state) {
    std::vector<Bytes> out;
    std::vector<std::uint8_t> buf;
    std::size_t cap = hylo_detail::ByteRegrouper::kFirstBuffer;
    eachChunk(input, [&](const std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        if (buf.capacity() < cap) buf.reserve(cap);
        std::size_t take = std::min(cap - buf.size(), n);
        buf.insert(buf.end(), p, p + take);
        p += take;
        n -= take;
        if (buf.size() == cap) {
          out.push_back(Bytes::adopt(std::move(buf)));
          buf = {};
          cap = hylo_detail::ByteRegrouper::kBuffer;
        }
      }
    });
    if (!buf.empty()) out.push_back(Bytes::adopt(std::move(buf)));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLazySize));
}
BENCHMARK(BM_LazyBytesChunkedCopy)->Unit(benchmark::kMillisecond);

// The same bytes copied as the decoder copies a long string: from the same 4 KiB chunks into
// fresh slabs of huge pages (ByteSlab.hpp), one after the other.
void BM_LazyBytesSlabCopy(benchmark::State& state) {
  LazyBytes input = LazyBytes::fromChunks(splitInto(lazyBytes(), 4096));
  for (auto _ : state) {
    std::vector<ByteSlab> out;
    std::size_t used = ByteSlab::kSize;
    eachChunk(input, [&](const std::uint8_t* p, std::size_t n) {
      while (n > 0) {
        if (used == ByteSlab::kSize) {
          out.push_back(ByteSlab::make());
          used = 0;
        }
        std::size_t take = std::min(ByteSlab::kSize - used, n);
        std::memcpy(out.back().data() + used, p, take);
        used += take;
        p += take;
        n -= take;
      }
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLazySize));
}
BENCHMARK(BM_LazyBytesSlabCopy)->Unit(benchmark::kMillisecond);

// The same copy into a buffer that already exists (no fresh pages): the lower bound.
void BM_LazyBytesMemcpyWarm(benchmark::State& state) {
  const Bytes& b = lazyBytes();
  std::vector<std::uint8_t> out(b.size());
  for (auto _ : state) {
    std::memcpy(out.data(), b.data(), b.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLazySize));
}
BENCHMARK(BM_LazyBytesMemcpyWarm)->Unit(benchmark::kMillisecond);

}  // namespace bench
