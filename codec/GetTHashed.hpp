// The digesting parser wrapper: runGetTHashed(p) behaves as p and also yields the SHA-256 of
// exactly the bytes p consumed, whatever the chunk boundaries. Chunks are hashed where they
// lie: every chunk on which p answered Partial whole, then the consumed prefix of the chunk on
// which it answered Done.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/Digest.hpp"
#include "codec/Exception.hpp"
#include "codec/GetT.hpp"

namespace zarn::codec {

namespace detail {
template <class A>
ParseStep<std::pair<Sha2_256, A>> hashedStep(const GetT<A>& inner, const std::shared_ptr<Sha256>& ctx,
                                      const Bytes& c, std::size_t& pos);

template <class A>
struct HashedResumeP {
  using value_type = std::pair<Sha2_256, A>;
  GetT<A> inner;
  std::shared_ptr<Sha256> ctx;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const { return hashedStep(inner, ctx, c, pos); }
};

template <class A>
ParseStep<std::pair<Sha2_256, A>> hashedStep(const GetT<A>& inner, const std::shared_ptr<Sha256>& ctx,
                                      const Bytes& c, std::size_t& pos) {
  using V = std::pair<Sha2_256, A>;
  Bytes in = pos == 0 ? c : c.drop(pos);
  ResultT<A> r = inner(in);
  if (auto* d = std::get_if<0>(&r)) {
    std::size_t k = d->consumed <= 0 ? 0
                    : static_cast<std::uint64_t>(d->consumed) > in.size()
                        ? in.size()
                        : static_cast<std::size_t>(d->consumed);
    ctx->update(in.data(), k);
    Sha2_256 digest = ctx->finish();
    pos = c.size() - std::min(d->rest.size(), in.size());
    return ParseStep<V>::done(V{digest, std::move(d->value)});
  }
  if (auto* p = std::get_if<1>(&r)) {
    ctx->update(in);  // Partial took the whole chunk
    return ParseStep<V>::partial(HashedResumeP<A>{std::move(p->next), ctx});
  }
  auto& e = *std::get_if<2>(&r);
  pos = c.size() - std::min(e.rest.size(), in.size());
  return ParseStep<V>::fail(std::move(e.message));
}
}  // namespace detail

template <class A>
struct HashedP {
  using value_type = std::pair<Sha2_256, A>;
  GetT<A> inner;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    // Each run gets its own context, created when it receives its first chunk.
    return detail::hashedStep(inner, std::make_shared<Sha256>(), c, pos);
  }
};

// Wraps p so that it also yields the digest of the bytes it consumed (digest first).
template <Parser P>
HashedP<parser_value_t<P>> runGetTHashed(P p) {
  return {GetT<parser_value_t<P>>(std::move(p))};
}
template <class A>
HashedP<A> runGetTHashed(GetT<A> p) {
  return {std::move(p)};
}

}  // namespace zarn::codec
