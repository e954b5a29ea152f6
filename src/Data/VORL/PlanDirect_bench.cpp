// Throughput of the plan codec on a plan of about 10 KB shaped as real plans are: a command build
// with tens of environment variables, dependencies across systems, a command line and nested
// metadata. Decoded from one chunk and from 4 KiB chunks (the direct path, and the visitor path
// for reference) and encoded; libcbor's cbor_load and cbor_serialize_alloc work on the same
// bytes, with the one-byte tags 6-20 written as d8 n (libcbor 0.8 refuses the short form).
// The counter "allocs" is the number of allocations per decode.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "codec/GetTRun.hpp"
#include "codec/LazyBytes.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanDirect.hpp"

#ifdef ZARN_HAVE_LIBCBOR
#include <cbor.h>
#endif

namespace {
// Counts for the whole process and never goes down; a reader takes the difference of two loads.
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// Every allocation through operator new is counted. (g++ cannot see that these replacements
// pair malloc with free, and warns where it inlines them.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  // Relaxed order is enough because only the total matters and no other data is published through
  // it.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form instead of the plain one, so both must release with free to
// match the malloc above.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

using namespace zarn;
using codec::Bytes;
using codec::LazyBytes;

vorl::Sha2_256 digestOf(int i) { return vorl::sha256Of("dep-" + std::to_string(i)); }

// Callers pass at most 73 (7 * 10 + 3), so the offset of 1000 keeps the ARM64 digests apart from
// the default ones.
vorl::PackageRef ref(int i) {
  vorl::PackageRef r;
  r.defaultMapVal = {vorl::DefaultSystem{}, vorl::PlanID{digestOf(i)}, "out"};
  r.defaultMapMap[vorl::SystemName::Linux_ARM64] = {vorl::OtherSystem{vorl::SystemName::Linux_ARM64},
                                                    vorl::PlanID{digestOf(i + 1000)}, "out"};
  return r;
}

vorl::Plan makePlan() {
  vorl::CommandBuild c;
  c.builderPath = {vorl::ComponentID{vorl::PlanID{digestOf(1)}, "out"}, {"bin", "sh"}};
  c.builderArgs = {"-e", "-c", "./configure --prefix=$out && make -j$NIX_BUILD_CORES && make install"};
  c.builderComponents = {{"out", {"bin", "lib", "share"}}, {"dev", {"include", "lib/pkgconfig"}}};
  // Of the 86 variables, 13 have the flag set (0, 7, ... 84) and 29 carry an x86-64 override (0,
  // 3, ... 84).
  for (int i = 0; i < 86; ++i) {
    vorl::PerSystem<vorl::EnvString> v;
    v.defaultMapVal = {i % 7 == 0, "value of the variable number " + std::to_string(i) + " /usr/bin:/bin"};
    if (i % 3 == 0) v.defaultMapMap[vorl::SystemName::Linux_X86_64] = {false, "x86-64 value " + std::to_string(i)};
    c.builderEnv["VARIABLE_" + std::to_string(i)] = vorl::VarValue{v};
  }
  // Eight lists of four references, alternating between BuildDep and TargetDep. The step of 10
  // keeps their default digests distinct: list 2 uses 20 to 23, list 3 uses 30 to 33.
  for (int i = 0; i < 8; ++i) {
    vorl::Dependencies d{i % 2 ? vorl::DepType::TargetDep : vorl::DepType::BuildDep, {}};
    for (int k = 0; k < 4; ++k) d.depPackages.push_back(ref(i * 10 + k));
    c.builderEnv["DEPS_" + std::to_string(i)] = d;
  }
  c.builderLimits.limitsMemory.defaultMapVal = 1 << 30;
  // 2^31 does not fit a 32-bit int, hence the LL; 1 << 30 on the line above still fits.
  c.builderLimits.limitsMemory.defaultMapMap[vorl::SystemName::Linux_ARM64] = 1LL << 31;
  c.builderLimits.limitsExtraPaths = {"/dev/kvm"};
  vorl::MetaDict meta;
  meta.metaDict["name"] = vorl::MetaString{"example-package"};
  meta.metaDict["version"] = vorl::MetaString{"1.2.3"};
  meta.metaDict["license"] = vorl::MetaList{{vorl::MetaString{"MIT"}, vorl::MetaString{"Apache-2.0"}}};
  vorl::MetaDict maintainers;
  for (int i = 0; i < 8; ++i) {
    vorl::MetaDict m;
    m.metaDict["email"] = vorl::MetaString{"person" + std::to_string(i) + "@example.org"};
    m.metaDict["id"] = vorl::MetaNumber{1000 + i};
    m.metaDict["active"] = vorl::MetaBool{i % 2 == 0};
    maintainers.metaDict[std::string("m").append(std::to_string(i))] = m;
  }
  meta.metaDict["maintainers"] = maintainers;
  meta.metaDict["source"] = vorl::MetaPlan{vorl::PlanID{digestOf(77)}};
  meta.metaDict["doc"] = vorl::MetaRef{vorl::MetaID{digestOf(78)}};
  meta.metaDict["blob"] = vorl::MetaByteString{Bytes::copy(std::string(64, 'b'))};
  return vorl::Plan{c, meta};
}

// Built on the first call and shared afterwards, so all benchmarks work on the same value.
const vorl::Plan& plan() {
  static const vorl::Plan p = makePlan();
  return p;
}
const Bytes& planBytes() {
  // The qualified name selects the encoder that takes a plan, not this function.
  static const Bytes b = vorl::planBytes(plan());
  return b;
}

// `size` must not be 0, or the loop would not advance; decode() keeps 0 for the unsplit case. The
// last slice may ask for more than is left: with 10000 bytes and a size of 4096, the one at 8192
// has 1808 remaining.
std::vector<Bytes> splitInto(const Bytes& b, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < b.size(); off += size) out.push_back(b.slice(off, size));
  return out;
}

void decode(benchmark::State& state, const codec::GetT<vorl::Plan>& decoder, std::size_t chunkSize) {
  // The chunks are made once, outside the timed loop, and each iteration reads the same input.
  LazyBytes input = LazyBytes::fromChunks(chunkSize ? splitInto(planBytes(), chunkSize)
                                                     : std::vector<Bytes>{planBytes()});
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
    auto r = codec::runGetTOnChunks(decoder, input);
    if (!r.ok()) {
      state.SkipWithError(r.message().c_str());
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    benchmark::DoNotOptimize(r.value().first.planBuild.index());
    // Overwritten on each pass, so the counter reports the last iteration and not an average.
    allocs = gAllocations.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * planBytes().size()));
  state.counters["bytes"] = static_cast<double>(planBytes().size());
  state.counters["allocs"] = static_cast<double>(allocs);
}

// The decoder is made before decode() starts timing, and the temporary lives until that call
// returns.
void BM_PlanDecodeDirectOneChunk(benchmark::State& s) { decode(s, vorl::planDirectDecoder(), 0); }
void BM_PlanDecodeDirect4KiBChunks(benchmark::State& s) { decode(s, vorl::planDirectDecoder(), 4096); }
void BM_PlanDecodeVisitorOneChunk(benchmark::State& s) { decode(s, vorl::planVisitorDecoder(), 0); }
void BM_PlanDecodeVisitor4KiBChunks(benchmark::State& s) { decode(s, vorl::planVisitorDecoder(), 4096); }
BENCHMARK(BM_PlanDecodeDirectOneChunk);
BENCHMARK(BM_PlanDecodeDirect4KiBChunks);
BENCHMARK(BM_PlanDecodeVisitorOneChunk);
BENCHMARK(BM_PlanDecodeVisitor4KiBChunks);

void BM_PlanEncodeDirect(benchmark::State& state) {
  for (auto _ : state) {
    Bytes b = vorl::planBytes(plan());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * planBytes().size()));
}
// Yields a list of chunks, while BM_PlanEncodeDirect yields one joined byte string; keep that in
// mind when comparing the two.
void BM_PlanEncodeVisitor(benchmark::State& state) {
  for (auto _ : state) {
    auto chunks = vorl::planVisitorChunks(plan());
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * planBytes().size()));
}
BENCHMARK(BM_PlanEncodeDirect);
BENCHMARK(BM_PlanEncodeVisitor);

#ifdef ZARN_HAVE_LIBCBOR
// The plan's bytes with each one-byte tag header c6..d4 written as d8 n.
class LongTags {
public:
  // Keeps a reference, so the input must outlive run(). It has to be one complete, well-formed
  // CBOR item.
  explicit LongTags(const Bytes& in) : in_(in) {}
  std::vector<std::uint8_t> run() {
    item();
    // Moves the output away, so an object serves for one run.
    return std::move(out_);
  }

private:
  // Copies one item header to the output and returns its argument. When `indefinite` is set, the
  // returned 31 is no length.
  std::uint64_t header(std::uint8_t& major, bool& indefinite) {
    std::uint8_t b = in_[pos_++];
    major = b >> 5;
    unsigned aux = b & 0x1F;
    indefinite = aux == 31;
    // For example, c7 has major 6 and aux 7: d8 07 is written and 7 is returned. The output grows
    // by one byte for each such tag.
    if (major == 6 && aux >= 6 && aux <= 20) {
      out_.push_back(0xd8);
      out_.push_back(static_cast<std::uint8_t>(aux));
      return aux;
    }
    out_.push_back(b);
    std::uint64_t v = aux;
    // Aux 24 to 27 announce 1, 2, 4 or 8 big-endian argument bytes: 19 03 e8 has aux 25, so two
    // bytes are read and v becomes 0x03e8, which is 1000.
    if (aux >= 24 && aux <= 27) {
      v = 0;
      for (unsigned i = 0; i < (1u << (aux - 24)); ++i) {
        out_.push_back(in_[pos_]);
        v = (v << 8) | in_[pos_++];
      }
    }
    return v;
  }
  void item() {
    std::uint8_t major = 0;
    bool indefinite = false;
    std::uint64_t n = header(major, indefinite);
    // Nested items consume their own breaks, so an ff seen between items closes this one. It is
    // copied here and never passed to item().
    auto untilBreak = [&] {
      while (in_[pos_] != 0xff) item();
      out_.push_back(in_[pos_++]);
    };
    switch (major) {
      case 2:
      case 3:
        if (indefinite) return untilBreak();
        // The payload is copied without being parsed, so a c7 inside a string or digest is not
        // mistaken for a tag.
        out_.insert(out_.end(), in_.data() + pos_, in_.data() + pos_ + n);
        pos_ += n;
        return;
      case 4:
        if (indefinite) return untilBreak();
        for (std::uint64_t i = 0; i < n; ++i) item();
        return;
      case 5:
        // A map of n entries holds a key and a value for each, so n = 3 means six items.
        for (std::uint64_t i = 0; i < 2 * n; ++i) item();
        return;
      // A tag wraps exactly one item, which may itself be tagged.
      case 6: return item();
      // Integers and simple values end with their header, which is already copied.
      default: return;
    }
  }
  const Bytes& in_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> out_;
};

const std::vector<std::uint8_t>& libcborBytes() {
  static const std::vector<std::uint8_t> b = LongTags(planBytes()).run();
  return b;
}

// The rate is taken over the rewritten bytes, which are longer than planBytes(). There is no
// "allocs" counter, since only operator new is counted.
void BM_PlanDecodeLibcbor(benchmark::State& state) {
  const auto& b = libcborBytes();
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(b.data(), b.size(), &result);
    if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
      state.SkipWithError("cbor_load failed");
      break;
    }
    benchmark::DoNotOptimize(item);
    // Releases the whole tree inside the loop, so freeing is timed, as the destruction of the
    // result is in decode().
    cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.counters["bytes"] = static_cast<double>(b.size());
}
BENCHMARK(BM_PlanDecodeLibcbor);

void BM_PlanEncodeLibcbor(benchmark::State& state) {
  const auto& b = libcborBytes();
  cbor_load_result result;
  // Loaded once before the loop, so only serialization is timed.
  cbor_item_t* item = cbor_load(b.data(), b.size(), &result);
  for (auto _ : state) {
    unsigned char* out = nullptr;
    std::size_t size = 0;
    std::size_t written = cbor_serialize_alloc(item, &out, &size);
    benchmark::DoNotOptimize(written);
    // cbor_serialize_alloc gives the caller a new buffer on each call, which must be freed on each
    // pass.
    std::free(out);
  }
  cbor_decref(&item);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_PlanEncodeLibcbor);
#endif

}  // namespace bench
