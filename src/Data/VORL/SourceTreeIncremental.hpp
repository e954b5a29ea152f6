// The source tree codec for any tree visitor: the decoder that drives a visitor while the
// encoded bytes arrive.
#pragma once

#include <memory>
#include <variant>

#include "codec/GetT.hpp"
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
    auto run = codec::fmapGetT([driver](std::monostate) { return unboxSourceTreeResult<B>(driver->result()); },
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
