// Test support for the direct plan codecs: plan values made from a stream of bytes (for tests and
// fuzzing), and the run of a decoder over a list of chunks compared between the direct and the
// visitor path. Free of gtest, so that fuzz targets use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "src/Data/VORL/Plan.hpp"

namespace zarn::vorl::testing {

// Draws small numbers from bytes; zeros when they run out.
class ByteSource {
public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }

  std::string text() {
    static const char* const kPieces[] = {"a", "PATH", "/bin", "x", "é", "-", "=", "", "zz", "\xe2\x82\xac"};
    std::string s;
    for (std::size_t n = below(5); n > 0; --n) s += kPieces[below(10)];
    return s;
  }
  Sha2_256 digest() {
    Sha2_256 d;
    std::uint8_t seed = next();
    for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return d;
  }
  SystemName system() { return static_cast<SystemName>(below(3)); }
  MetaSystemName metaSystem() {
    std::size_t i = below(4);
    if (i == 0) return DefaultSystem{};
    return OtherSystem{static_cast<SystemName>(i - 1)};
  }
  template <class V, class F>
  PerSystem<V> perSystem(F value) {
    PerSystem<V> m;
    m.defaultMapVal = value();
    for (std::size_t n = below(3); n > 0; --n) m.defaultMapMap[system()] = value();
    return m;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> v;
    for (std::size_t n = below(4); n > 0; --n) v.push_back(text());
    return v;
  }
  PackageRef packageRef() {
    return perSystem<PackageID<MetaSystemName>>(
        [&] { return PackageID<MetaSystemName>{metaSystem(), PlanID{digest()}, text()}; });
  }
  EnvValue envValue() {
    if (below(2) == 0) {
      Dependencies d{below(2) ? DepType::TargetDep : DepType::BuildDep, {}};
      for (std::size_t n = below(3); n > 0; --n) d.depPackages.push_back(packageRef());
      return d;
    }
    return VarValue{perSystem<EnvString>([&] { return EnvString{below(2) == 1, text()}; })};
  }
  Build build() {
    switch (below(3)) {
      case 0: {
        CommandBuild c;
        c.builderPath = PathFrom<ComponentID>{ComponentID{PlanID{digest()}, text()}, texts()};
        c.builderArgs = texts();
        for (std::size_t n = below(3); n > 0; --n) c.builderComponents[text()] = texts();
        for (std::size_t n = below(4); n > 0; --n) c.builderEnv[text()] = envValue();
        c.builderLimits.limitsMemory = perSystem<std::int64_t>([&] { return integer(); });
        c.builderLimits.limitsExtraPaths = texts();
        return c;
      }
      case 1: {
        SourceBuild s;
        for (std::size_t n = below(3); n > 0; --n) {
          auto& entry = s.sourceComponents[text()];
          entry.first = perSystem<SourceID>([&] { return SourceID{digest()}; });
          for (std::size_t k = below(3); k > 0; --k) entry.second.push_back(packageRef());
        }
        return s;
      }
      default: return IndirectBuild{ComponentID{PlanID{digest()}, text()}};
    }
  }
  std::int64_t integer() {
    static const std::int64_t kValues[] = {0, 1, 23, 24, 255, 256, 65536, -1, -24, -25, INT64_MIN, INT64_MAX};
    return kValues[below(12)];
  }
  PlanMeta meta(int depth = 0) {
    switch (below(depth > 6 ? 6 : 8) + (depth > 6 ? 2 : 0)) {
      case 0: {
        MetaDict d;
        for (std::size_t n = below(3); n > 0; --n) d.metaDict[text()] = meta(depth + 1);
        return d;
      }
      case 1: {
        MetaList l;
        for (std::size_t n = below(3); n > 0; --n) l.metaList.push_back(meta(depth + 1));
        return l;
      }
      case 2: return MetaString{text()};
      case 3: return MetaNumber{integer()};
      case 4: return MetaBool{below(2) == 1};
      case 5: return MetaPlan{PlanID{digest()}};
      case 6: return MetaRef{MetaID{digest()}};
      default: return MetaByteString{codec::Bytes::copy(text())};
    }
  }
  Plan plan() { return Plan{build(), meta()}; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// How a decoder ended on a list of chunks.
template <class A>
struct Outcome {
  int kind = 1;  // 0 Done, 1 still Partial after the last chunk, 2 Error
  std::size_t chunk = 0;  // the chunk it ended on
  std::int64_t consumed = 0;
  codec::Bytes rest;
  std::string message;
  std::optional<A> value;

  friend bool operator==(const Outcome& a, const Outcome& b) {
    return a.kind == b.kind && a.chunk == b.chunk && a.consumed == b.consumed && a.rest == b.rest &&
           a.message == b.message && a.value == b.value;
  }
};

template <class A>
Outcome<A> runFrom(codec::GetT<A> p, const std::vector<codec::Bytes>& chunks, std::size_t i) {
  Outcome<A> out;
  for (; i < chunks.size(); ++i) {
    codec::ResultT<A> r = p(chunks[i]);
    if (auto* k = std::get_if<1>(&r)) {
      p = std::move(k->next);
      continue;
    }
    out.chunk = i;
    if (auto* d = std::get_if<0>(&r)) {
      out.kind = 0;
      out.consumed = d->consumed;
      out.rest = d->rest;
      out.value.emplace(std::move(d->value));
    } else {
      auto& e = *std::get_if<2>(&r);
      out.kind = 2;
      out.consumed = e.consumed;
      out.rest = e.rest;
      out.message = e.message;
    }
    return out;
  }
  out.chunk = chunks.size();
  return out;
}

// Runs the decoder over the chunks; where it answers Partial the first time, the continuation is
// run over the remaining chunks twice. False when the second run differs from the first.
template <class A>
bool runTwice(const codec::GetT<A>& p, const std::vector<codec::Bytes>& chunks, Outcome<A>& out) {
  if (chunks.empty()) {
    out = Outcome<A>{};
    return true;
  }
  codec::ResultT<A> r = p(chunks[0]);
  if (auto* k = std::get_if<1>(&r)) {
    codec::GetT<A> next = std::move(k->next);
    out = runFrom(next, chunks, 1);
    return runFrom(next, chunks, 1) == out;
  }
  out = runFrom(p, std::vector<codec::Bytes>{chunks[0]}, 0);
  return true;
}

// The input cut at the given positions (ascending, at most its size).
inline std::vector<codec::Bytes> cutAt(const codec::Bytes& input, const std::vector<std::size_t>& cuts) {
  std::vector<codec::Bytes> out;
  std::size_t from = 0;
  for (std::size_t c : cuts) {
    out.push_back(input.slice(from, c - from));
    from = c;
  }
  out.push_back(input.drop(from));
  return out;
}

// The two decoders agree on the chunks, each continuation run twice alike. Describes the first
// difference in `why`.
template <class A>
bool sameOutcome(const codec::GetT<A>& direct, const codec::GetT<A>& visitor,
                 const std::vector<codec::Bytes>& chunks, std::string& why) {
  Outcome<A> d, v;
  if (!runTwice(direct, chunks, d)) {
    why = "the direct continuation run twice differs";
    return false;
  }
  if (!runTwice(visitor, chunks, v)) {
    why = "the visitor continuation run twice differs";
    return false;
  }
  if (d == v) return true;
  why = "direct: kind " + std::to_string(d.kind) + " chunk " + std::to_string(d.chunk) + " consumed " +
        std::to_string(d.consumed) + " \"" + d.message + "\"; visitor: kind " + std::to_string(v.kind) +
        " chunk " + std::to_string(v.chunk) + " consumed " + std::to_string(v.consumed) + " \"" + v.message +
        "\"" + (d.value == v.value ? "" : " (values differ)");
  return false;
}

}  // namespace zarn::vorl::testing
