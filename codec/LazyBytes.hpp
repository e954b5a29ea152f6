// Lazy byte strings: a byte sequence held as a series of non-empty `Bytes` chunks, each
// produced when first needed (from memory, or on demand from a producer such as a file reader).
//
// `LazyChunks<C>` is the shared machinery (also behind LazyText): a value is immutable; copies
// share the chunks fetched so far; a producer is called at most once per chunk, in order, from
// whichever thread first needs that chunk. A producer that throws makes every later fetch of
// that chunk throw the same exception.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Step.hpp"

namespace zarn::codec {

template <class C> class LazyChunks {
public:
  // Gives the next chunk, or nothing at the end. Empty chunks it gives are skipped.
  using Producer = Fn<std::optional<C>()>;

  LazyChunks() = default;
  // A value of the given chunks, in order; empty ones are dropped.
  static LazyChunks fromChunks(std::vector<C> chunks) {
    auto src = std::make_shared<Source>();
    for (auto& c : chunks)
      if (!c.empty()) src->got.push_back(std::move(c));
    src->done = true;
    return LazyChunks(std::move(src));
  }
  static LazyChunks fromChunk(C chunk) {
    std::vector<C> v;
    v.push_back(std::move(chunk));
    return fromChunks(std::move(v));
  }
  // A value whose chunks are produced on demand.
  static LazyChunks generate(Producer next) {
    auto src = std::make_shared<Source>();
    src->produce = std::move(next);
    return LazyChunks(std::move(src));
  }

  // Fetches chunk i (counted from 0): nothing when the value has fewer chunks.
  std::optional<C> chunk(std::size_t i) const {
    if (!src_) return std::nullopt;
    return src_->fetch(i);
  }

  // A walk over the chunks, fetching each when reached.
  class Cursor {
  public:
    explicit Cursor(const LazyChunks& v) : v_(v) {}
    std::optional<C> next() {
      auto c = v_.chunk(i_);
      if (c) ++i_;
      return c;
    }

  private:
    LazyChunks v_;
    std::size_t i_ = 0;
  };
  Cursor cursor() const { return Cursor(*this); }

  // Every chunk (fetching them all).
  std::vector<C> chunks() const {
    std::vector<C> out;
    for (Cursor c = cursor();;) {
      auto x = c.next();
      if (!x) break;
      out.push_back(std::move(*x));
    }
    return out;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& c : chunks()) n += c.size();
    return n;
  }

private:
  struct Source {
    std::mutex mu;
    std::vector<C> got;
    Producer produce;
    bool done = false;
    std::exception_ptr failed;
    std::optional<C> fetch(std::size_t i) {
      std::lock_guard<std::mutex> lock(mu);
      while (got.size() <= i && !done) {
        if (failed) std::rethrow_exception(failed);
        std::optional<C> c;
        try {
          c = produce();
        } catch (...) {
          failed = std::current_exception();
          throw;
        }
        if (!c) {
          done = true;
          produce = nullptr;
        } else if (!c->empty()) {
          got.push_back(std::move(*c));
        }
      }
      if (i < got.size()) return got[i];
      return std::nullopt;
    }
  };
  explicit LazyChunks(std::shared_ptr<Source> s) : src_(std::move(s)) {}
  std::shared_ptr<Source> src_;
};

// A Bytes is a shared pointer, a pointer and a length: it may be moved by copying its bytes.
template <> struct BoxRelocatable<Bytes> : std::true_type {};

class LazyBytes : public LazyChunks<Bytes> {
public:
  using LazyChunks<Bytes>::LazyChunks;
  LazyBytes() = default;
  LazyBytes(LazyChunks<Bytes> c) : LazyChunks<Bytes>(std::move(c)) {}  // NOLINT
  static LazyBytes fromChunks(std::vector<Bytes> chunks) {
    return LazyChunks<Bytes>::fromChunks(std::move(chunks));
  }
  static LazyBytes fromChunk(Bytes chunk) { return LazyChunks<Bytes>::fromChunk(std::move(chunk)); }
  static LazyBytes generate(Producer next) { return LazyChunks<Bytes>::generate(std::move(next)); }

  // All bytes as one buffer.
  Bytes concat() const {
    auto cs = chunks();
    if (cs.size() == 1) return cs[0];
    std::vector<std::uint8_t> out;
    for (const auto& c : cs) out.insert(out.end(), c.begin(), c.end());
    return Bytes::adopt(std::move(out));
  }
  // Content equality (chunk boundaries do not count).
  friend bool operator==(const LazyBytes& a, const LazyBytes& b) { return a.concat() == b.concat(); }
};

}  // namespace zarn::codec
