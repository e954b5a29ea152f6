// Lazy byte-string visitor.
//
// A lazy byte string is visited as begin (the length always absent), one chunk call per stored
// chunk in order, each fetched only when the walk reaches it, and end. The rebuilding visitor
// collects the pieces it is handed and regroups them when the result is read: pieces of at most
// 8160 bytes are copied into buffers (the first of 4080 bytes, later ones of 32752), longer ones
// become chunks of their own without copying. The buffers of a long run of copied bytes lie one
// after the other in slabs of 2 MiB, each kept alive by the chunks in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/ByteSlab.hpp"
#include "codec/Hylo.hpp"
#include "codec/HyloLog.hpp"
#include "codec/LazyBytes.hpp"

namespace zarn::codec {

// The visitor of lazy byte strings; its state is a Box.
template <class B> struct LBS_Hylo {
  using Result = B;
  Fn<Step<Box>(std::optional<std::int64_t>)> begin;
  Fn<Step<Box>(Box, Bytes)> chunk;
  Fn<Step<B>(Box)> end;
};

namespace hylo_detail {

// The walk over chunks shared by lazy byte strings and lazy texts; `toBytes` gives a chunk's
// bytes.
template <class V, class C, class ToBytes>
typename V::Result performChunks(const V& v, const LazyChunks<C>& value, ToBytes toBytes) {
  Box s = v.begin(std::nullopt)();
  auto cur = value.cursor();
  while (auto c = cur.next()) s = v.chunk(std::move(s), toBytes(*c))();
  return v.end(std::move(s))();
}
template <class V> V hoistChunks(const ContextChange& c, const V& v) {
  return V{[c, f = v.begin](std::optional<std::int64_t> n) { return c(f(n)); },
           [c, f = v.chunk](Box s, Bytes x) { return c(f(std::move(s), std::move(x))); },
           [c, f = v.end](Box s) { return c(f(std::move(s))); }};
}

// Regroups pieces into the chunks of a rebuilt lazy byte string, one output chunk per call.
// A run of copied pieces that holds at least a slab's worth of bytes is copied into slabs
// (ByteSlab.hpp), whole chunks one after the other; the chunks are the same either way.
class ByteRegrouper {
public:
  static constexpr std::size_t kFirstBuffer = 4080;
  static constexpr std::size_t kBuffer = 32752;
  static constexpr std::size_t kCopyLimit = 8160;

  explicit ByteRegrouper(AppendLog<Bytes> pieces) : pieces_(std::move(pieces)) {}

  std::optional<Bytes> next() {
    if (pendingBig_) {
      Bytes b = std::move(*pendingBig_);
      pendingBig_.reset();
      return b;
    }
    while (i_ < pieces_.size()) {
      const Bytes& p = pieces_[i_];
      if (p.empty()) {
        ++i_;
        continue;
      }
      if (p.size() > kCopyLimit && off_ == 0) {
        ++i_;
        if (fill_ > 0) {
          pendingBig_ = p;
          cap_ = kBuffer;
          return flush();
        }
        return p;  // copying goes on in the same (empty) buffer
      }
      if (fill_ == 0) open();
      std::size_t take = std::min(cap_ - fill_, p.size() - off_);
      if (inSlab_) std::memcpy(slab_->data() + slabUsed_ + fill_, p.data() + off_, take);
      else buf_.insert(buf_.end(), p.begin() + off_, p.begin() + off_ + take);
      fill_ += take;
      off_ += take;
      if (off_ == p.size()) {
        ++i_;
        off_ = 0;
      }
      if (fill_ == cap_) {
        cap_ = kBuffer;
        return flush();
      }
    }
    if (fill_ > 0) return flush();
    return std::nullopt;
  }

private:
  // Finds room for the next chunk: in the current slab, in a new one when at least a slab's
  // worth of bytes is left to copy, else in a buffer of its own.
  void open() {
    if (slab_ && slabUsed_ + cap_ <= ByteSlab::kSize) {
      inSlab_ = true;
      return;
    }
    slab_.reset();
    if (longRunAhead()) {
      slab_ = ByteSlab::make();
      slabUsed_ = 0;
      inSlab_ = true;
      return;
    }
    inSlab_ = false;
    buf_.reserve(cap_);
  }
  // Whether the copied bytes from here to the next piece that passes uncopied fill a slab. A
  // run found shorter is remembered, so that it is looked over once.
  bool longRunAhead() {
    if (i_ < shortRunEnd_) return false;
    std::size_t n = pieces_[i_].size() - off_;
    std::size_t j = i_ + 1;
    for (; n < ByteSlab::kSize && j < pieces_.size(); ++j) {
      std::size_t m = pieces_[j].size();
      if (m > kCopyLimit) break;
      n += m;
    }
    if (n >= ByteSlab::kSize) return true;
    shortRunEnd_ = j;
    return false;
  }
  // Hands the filled room on as the chunk itself: each byte is copied once, into the room that
  // becomes the chunk.
  Bytes flush() {
    Bytes out;
    if (inSlab_) {
      out = slab_->share(slabUsed_, fill_);
      slabUsed_ += fill_;
    } else {
      out = Bytes::adopt(std::move(buf_));
      buf_ = {};
    }
    fill_ = 0;
    return out;
  }
  AppendLog<Bytes> pieces_;
  std::size_t i_ = 0, off_ = 0;
  std::size_t cap_ = kFirstBuffer;
  std::size_t fill_ = 0;  // bytes in the chunk being filled
  std::vector<std::uint8_t> buf_;
  std::optional<ByteSlab> slab_;
  std::size_t slabUsed_ = 0;  // bytes of the slab in chunks handed on
  bool inSlab_ = false;       // the chunk being filled lies in the slab
  std::size_t shortRunEnd_ = 0;
  std::optional<Bytes> pendingBig_;
};

}  // namespace hylo_detail

template <class B> B performLazyByteString(const LBS_Hylo<B>& v, const LazyBytes& x) {
  return hylo_detail::performChunks(v, x, [](const Bytes& b) { return b; });
}
template <class B> Step<B> runLazyByteString(LBS_Hylo<B> v, const LazyBytes& x) {
  return [v = std::move(v), x] { return performLazyByteString(v, x); };
}
template <class X, class Fun> LBS_Hylo<X> buildLazyByteStringWith(Fun f) {
  Step<Box> empty = pure(Box(AppendLog<Bytes>()));
  return {[empty](std::optional<std::int64_t>) { return empty; },
          [](Box s, Bytes x) -> Step<Box> {
            // The log alone is captured, not the box around it, so that the step fits in the
            // step's own room and a piece costs no allocation.
            return [log = std::move(s.get<AppendLog<Bytes>>()), x = std::move(x)] { return Box(log.push(x)); };
          },
          [f](Box s) -> Step<X> {
            return [s = std::move(s), f] {
              auto g = std::make_shared<hylo_detail::ByteRegrouper>(s.get<AppendLog<Bytes>>());
              return f(LazyBytes::generate([g] { return g->next(); }));
            };
          }};
}
inline LBS_Hylo<LazyBytes> buildLazyByteString() {
  return buildLazyByteStringWith<LazyBytes>(hylo_detail::Identity{});
}
template <class B> LBS_Hylo<B> hoistLazyByteString(const ContextChange& c, const LBS_Hylo<B>& v) {
  return hylo_detail::hoistChunks(c, v);
}
template <class B, class K> auto bindLazyByteString(const LBS_Hylo<B>& v, K k) {
  using C = ContinuationResult<K, B>;
  return LBS_Hylo<C>{v.begin, v.chunk,
                     [end = v.end, k = std::move(k)](Box s) { return then(end(std::move(s)), k); }};
}

template <> struct HasHylo<LazyBytes> : ImplBase<HasHylo<LazyBytes>, LazyBytes> {
  template <class B> using Visitor = LBS_Hylo<B>;
  template <class B> static B perform(const Visitor<B>& v, const LazyBytes& x) {
    return performLazyByteString(v, x);
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildLazyByteStringWith<X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistLazyByteString(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return bindLazyByteString(v, std::move(k));
  }
};
using hasHyloLazyByteString = HasHylo<LazyBytes>;

}  // namespace zarn::codec
