// Codecs of texts (std::string holding UTF-8) and lazy texts.
//
// A text is one definite-length text string of its UTF-8 bytes, header and bytes in one chunk.
// A lazy text value is the indefinite form: 0x7f, one definite-length text string per stored
// chunk (its header chunk, then the chunk's bytes unchanged), 0xff; its total length is never
// computed. Both records have the default tag settings and write no tag.
#pragma once

#include <string>

#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "codec/HyloText.hpp"
#include "codec/Incremental.hpp"
#include "codec/InstancesLeaf.hpp"

namespace zarn::codec {

// The encoder visitor of lazy texts; driven with a total (by a decoder that read a definite
// header) it writes that header and passes the pieces through.
inline LTXT_Hylo<Unit> encodeCborLazyTextHylo(const ChunkConsumer& consume) {
  return encodeCborPiecesHylo<3, LTXT_Hylo<Unit>>(consume);
}

template <>
struct Incremental<std::string> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborText(v.callback);
  }
  static STXT_Hylo<Unit> encodeIncremental(const ChunkConsumer& consumer) {
    return {[consume = SharedConsumer(consumer)](Bytes utf8) { return encodeCborText(consume, utf8); }};
  }
};
using incrementalText = Incremental<std::string>;

template <>
struct Incremental<LazyText> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborLazyText(v.begin, v.chunk, v.end);
  }
  static LTXT_Hylo<Unit> encodeIncremental(const ChunkConsumer& consume) {
    return encodeCborLazyTextHylo(consume);
  }
};
using incrementalLazyText = Incremental<LazyText>;

}  // namespace zarn::codec
