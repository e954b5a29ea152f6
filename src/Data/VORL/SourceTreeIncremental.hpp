// The source tree codec for any tree visitor: the decoder that drives a visitor while the
// encoded bytes arrive, and the `Incremental` implementations of SourceTree and SourcePerm.
#pragma once

#include <memory>
#include <variant>

#include "codec/GetT.hpp"
#include "codec/Incremental.hpp"
#include "codec/IncrementalChunks.hpp"
#include "codec/InstancesBool.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"

namespace zarn::vorl {

namespace detail {
template <class B>
struct SourceTreeDecoderForP {
  using value_type = B;
  SourceTree_DefaultHylo<B> visitor;
  auto step(const Bytes& c, std::size_t& pos) const {
    // Each run of the parser drives a fresh driver of the visitor, kept alive by the parser
    // that continues the run.
    auto driver = std::make_shared<SourceTreeVisitorDriver>(boxedSourceTreeVisitor(visitor));
    auto run = codec::fmapGetT([driver](codec::Unit) { return unboxSourceTreeResult<B>(driver->result()); },
                               sourceTreeDecoder(*driver));
    return run.step(c, pos);
  }
};
}  // namespace detail

// A parser that reads one encoded tree (see sourceTreeDecoder: the same acceptance, checks and
// messages), drives `visitor` while doing so, and yields the visitor's result. The visitor may
// be any: the disk writer (writeSourceTree), the rebuilding visitor (buildSourceTreeHylo) or an
// encoder (sourceTreeEncoderFor), which then re-encodes the input as it is read.
template <class B>
codec::GetT<B> sourceTreeDecoderFor(SourceTree_DefaultHylo<B> visitor) {
  return codec::GetT<B>(detail::SourceTreeDecoderForP<B>{std::move(visitor)});
}

}  // namespace zarn::vorl

// A tree: decoded by sourceTreeDecoderFor, encoded by sourceTreeEncoderFor; tags 6, 7 and 8.
template <>
struct zarn::codec::Incremental<zarn::vorl::SourceTree> : zarn::codec::IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return zarn::vorl::sourceTreeDecoderFor(v);
  }
  static zarn::vorl::SourceTree_DefaultHylo<Unit> encodeIncremental(const ChunkConsumer& consume) {
    return zarn::vorl::sourceTreeEncoderFor(consume);
  }
};

// A permission: the boolean 0xf5 (`Executable`) or 0xf4 (`Data`), not a tagged variant.
template <>
struct zarn::codec::Incremental<zarn::vorl::SourcePerm> : zarn::codec::IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborBool([cb = v.callback](bool exec) {
      return cb(exec ? zarn::vorl::SourcePerm::Executable : zarn::vorl::SourcePerm::Data);
    });
  }
  static zarn::vorl::SourcePerm_Hylo<Unit> encodeIncremental(const ChunkConsumer& consume) {
    return {[consume](zarn::vorl::SourcePerm p) {
      return consume(p == zarn::vorl::SourcePerm::Executable ? cborTrueChunk() : cborFalseChunk());
    }};
  }
};

namespace zarn::vorl {
using sourceTreeIncremental = codec::Incremental<SourceTree>;
using incrementalSourcePerm = codec::Incremental<SourcePerm>;
}  // namespace zarn::vorl
