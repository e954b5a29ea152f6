// Lazy byte-string visitor.
//
// A lazy byte string is visited as begin (the length always absent), one chunk call per stored
// chunk in order, each fetched only when the walk reaches it, and end. The rebuilding visitor
// collects the pieces it is handed and regroups them when the result is read: pieces of at most
// 8160 bytes are copied into buffers (the first of 4080 bytes, later ones of 32752), longer ones
// become chunks of their own without copying.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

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
        if (!buf_.empty()) {
          pendingBig_ = p;
          cap_ = kBuffer;
          return flush();
        }
        return p;  // copying goes on in the same (empty) buffer
      }
      if (buf_.capacity() < cap_) buf_.reserve(cap_);
      std::size_t take = std::min(cap_ - buf_.size(), p.size() - off_);
      buf_.insert(buf_.end(), p.begin() + off_, p.begin() + off_ + take);
      off_ += take;
      if (off_ == p.size()) {
        ++i_;
        off_ = 0;
      }
      if (buf_.size() == cap_) {
        cap_ = kBuffer;
        return flush();
      }
    }
    if (!buf_.empty()) return flush();
    return std::nullopt;
  }

private:
  // Hands the filled buffer on as the chunk itself: each byte is copied once, into the buffer
  // that becomes the chunk.
  Bytes flush() {
    Bytes out = Bytes::adopt(std::move(buf_));
    buf_ = {};
    return out;
  }
  AppendLog<Bytes> pieces_;
  std::size_t i_ = 0, off_ = 0;
  std::size_t cap_ = kFirstBuffer;
  std::vector<std::uint8_t> buf_;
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
