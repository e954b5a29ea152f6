// Text visitors.
//
// A text (std::string of UTF-8) is a leaf visited as its UTF-8 bytes: the single callback
// receives them as one byte string. Its rebuilding callback checks the bytes strictly; a step
// given ill-formed bytes fails with InvalidUtf8 when performed, so a decoder reports it where the
// text was read.
//
// A lazy text is visited like a lazy byte string, each chunk handed over as its UTF-8 bytes.
// Its rebuilding visitor decodes the pieces as they arrive, carrying a character divided between
// two pieces into the next, so the pieces decode exactly as their concatenation would; a
// sequence left cut off fails at end. The rebuilt value is regrouped when read: the first buffer
// holds 112 bytes; a piece of at most 128 bytes is copied into the current buffer, or, when it
// does not fit, starts a new buffer of 112 bytes or of its own length; a longer piece becomes a
// chunk of its own and filling goes on in the rest of the current buffer.
#pragma once

#include <algorithm>
#include <string>

#include "codec/HyloBytes.hpp"
#include "codec/Text.hpp"

namespace zarn::codec {

// The visitor of texts: one callback over the text's UTF-8 bytes.
template <class B> using STXT_Hylo = SimpleHylo<Bytes, B>;
// The visitor of lazy texts: the record of LBS_Hylo, each chunk a byte string of UTF-8.
template <class B> using LTXT_Hylo = LBS_Hylo<B>;

// ----- Texts.

template <class B> B performText(const STXT_Hylo<B>& v, const std::string& x) {
  return v.callback(Bytes::copy(x))();
}
template <class B> Step<B> runText(STXT_Hylo<B> v, const std::string& x) {
  return v.callback(Bytes::copy(x));
}
template <class X, class Fun> STXT_Hylo<X> buildTextWith(Fun f) {
  return {[f](Bytes x) -> Step<X> {
    return [x = std::move(x), f] { return f(decodeUtf8(x)); };
  }};
}
inline STXT_Hylo<std::string> buildText() {
  return buildTextWith<std::string>(hylo_detail::Identity{});
}
template <class B> STXT_Hylo<B> hoistText(const ContextChange& c, const STXT_Hylo<B>& v) {
  return Hylomorphism<SimpleHyloOf<Bytes>>::hoist(c, v);
}
template <class B, class K> auto bindText(const STXT_Hylo<B>& v, K k) {
  return Hylomorphism<SimpleHyloOf<Bytes>>::bind(v, std::move(k));
}

template <> struct HasHylo<std::string> : HyloRun<HasHylo<std::string>> {
  template <class B> using Visitor = STXT_Hylo<B>;
  template <class B> static B perform(const Visitor<B>& v, const std::string& x) {
    return performText(v, x);
  }
  static Visitor<std::string> build() {
    static const Visitor<std::string> visitor = buildText();
    return visitor;
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildTextWith<X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistText(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return bindText(v, std::move(k));
  }
};
using hasHyloText = HasHylo<std::string>;

// ----- Lazy texts.

namespace hylo_detail {

// The rebuilding state: the decoded pieces so far and the cut-off sequence carried over.
struct TextBuilderState {
  AppendLog<std::string> pieces;
  Utf8Carry carry;
};

class TextRegrouper {
public:
  static constexpr std::size_t kBuffer = 112;
  static constexpr std::size_t kCopyLimit = 128;

  explicit TextRegrouper(AppendLog<std::string> pieces) : pieces_(std::move(pieces)) {}

  std::optional<std::string> next() {
    if (pendingBig_) {
      std::string b = std::move(*pendingBig_);
      pendingBig_.reset();
      return b;
    }
    while (i_ < pieces_.size()) {
      const std::string& p = pieces_[i_++];
      if (p.empty()) continue;
      if (p.size() > kCopyLimit) {
        if (!buf_.empty()) {
          pendingBig_ = p;
          return flush();  // filling goes on in the rest of this buffer
        }
        return p;
      }
      if (p.size() <= cap_ - buf_.size()) {
        buf_ += p;
        continue;
      }
      std::optional<std::string> out;
      if (!buf_.empty()) out = flush();
      cap_ = std::max(kBuffer, p.size());
      buf_ = p;
      if (out) return out;
    }
    if (!buf_.empty()) return flush();
    return std::nullopt;
  }

private:
  std::string flush() {
    cap_ -= buf_.size();
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
  AppendLog<std::string> pieces_;
  std::size_t i_ = 0;
  std::size_t cap_ = kBuffer;
  std::string buf_;
  std::optional<std::string> pendingBig_;
};

}  // namespace hylo_detail

template <class B> B performLazyText(const LTXT_Hylo<B>& v, const LazyText& x) {
  return hylo_detail::performChunks(v, x, [](const std::string& t) { return Bytes::copy(t); });
}
template <class B> Step<B> runLazyText(LTXT_Hylo<B> v, const LazyText& x) {
  return [v = std::move(v), x] { return performLazyText(v, x); };
}
template <class X, class Fun> LTXT_Hylo<X> buildLazyTextWith(Fun f) {
  using S = hylo_detail::TextBuilderState;
  Step<Box> empty = pure(Box(S{}));
  return {[empty](std::optional<std::int64_t>) { return empty; },
          [](Box s, Bytes x) -> Step<Box> {
            return [s = std::move(s), x = std::move(x)] {
              const S& st = s.get<S>();
              S next;
              std::string piece = st.carry.feed(x.view(), next.carry);
              next.pieces = st.pieces.push(std::move(piece));
              return Box(std::move(next));
            };
          },
          [f](Box s) -> Step<X> {
            return [s = std::move(s), f] {
              const S& st = s.get<S>();
              st.carry.finish();
              auto g = std::make_shared<hylo_detail::TextRegrouper>(st.pieces);
              return f(LazyText::generate([g] { return g->next(); }));
            };
          }};
}
inline LTXT_Hylo<LazyText> buildLazyText() {
  return buildLazyTextWith<LazyText>(hylo_detail::Identity{});
}
template <class B> LTXT_Hylo<B> hoistLazyText(const ContextChange& c, const LTXT_Hylo<B>& v) {
  return hylo_detail::hoistChunks(c, v);
}
template <class B, class K> auto bindLazyText(const LTXT_Hylo<B>& v, K k) {
  return bindLazyByteString(v, std::move(k));
}

template <> struct HasHylo<LazyText> : HyloRun<HasHylo<LazyText>> {
  template <class B> using Visitor = LTXT_Hylo<B>;
  template <class B> static B perform(const Visitor<B>& v, const LazyText& x) {
    return performLazyText(v, x);
  }
  static Visitor<LazyText> build() {
    static const Visitor<LazyText> visitor = buildLazyText();
    return visitor;
  }
  template <class X, class Fun> static Visitor<X> buildWith(Fun f) {
    return buildLazyTextWith<X>(std::move(f));
  }
  template <class B> static Visitor<B> hoist(const ContextChange& c, const Visitor<B>& v) {
    return hoistLazyText(c, v);
  }
  template <class B, class K> static auto bind(const Visitor<B>& v, K k) {
    return bindLazyText(v, std::move(k));
  }
};
using hasHyloLazyText = HasHylo<LazyText>;

}  // namespace zarn::codec
