// The content-addressed store: plans, source trees and metadata filed under the SHA-256 digest
// of their exact encoding, plus metadata entries filed under names.
//
// `StoreAssoc` is one content area: `assocGet` decodes the object stored under an id into a
// visitor while hashing exactly the bytes the decoder consumed, and accepts the visitor's result
// only when that digest is the id's (else `HashMismatchError`); `assocPut` streams the encoding
// of a value into the area's byte back-end and yields the id the back-end filed it under.
// `Store` holds the three areas and the two named operations. Both store kinds (a local
// directory, `localStore`; an outside program, `programStore`) are made of byte back-ends.
//
// An area is generic over its codec, a type that provides for its value type:
//   template <class B> using Visitor = ...;      a visitor of the value producing B
//   static auto decoder(Visitor<B>)             a parser that decodes one value into the visitor
//   static Visitor<R> encoderThen(sink, k)      the visitor that hands the value's encoding to
//                                               sink chunk by chunk, then yields k()
// A value source is a function that drives a given visitor over the value to be stored and
// returns the visitor's result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/GetTHashed.hpp"
#include "codec/GetTRun.hpp"
#include "jobs/Async.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Realize/StoreErrors.hpp"
#include "src/Realize/StoreIO.hpp"

namespace zarn::realize {

// Every read of a store object asks for this many bytes at most.
inline constexpr std::size_t kReadChunk = 4096;

// Decodes one value from the open descriptor with the parser, reading as the parser asks and
// handing it whatever has arrived. Bytes after the value are not read. A decoder failure, or
// the end of the stream before the value is complete, raises `InvalidFormat`.
template <codec::Parser P>
codec::parser_value_t<P> decodeHandle(int fd, const P& parser) {
  auto r = codec::runGetTWith([fd] { return readSome(fd, kReadChunk); }, parser);
  if (!r.ok()) throw InvalidFormat(r.message());
  return std::move(r.value().first);
}

// Decodes one value from the open descriptor like `decodeHandle`, and hands `forward` exactly
// the bytes the parser consumed, in order, as they are consumed: whole chunks while the parser
// asks for more, then the part of the last chunk up to the value's end. Bytes after the value
// are neither read on purpose nor forwarded; a chunk the parser refuses is not forwarded.
template <codec::Parser P, class Forward>
codec::parser_value_t<P> decodeHandleForwarding(int fd, const P& parser, const Forward& forward) {
  using A = codec::parser_value_t<P>;
  codec::Bytes chunk;
  std::size_t pos = 0;
  codec::ParseStep<A> s = parser.step(chunk, pos);
  while (s.isPartial()) {
    codec::GetT<A> next = std::move(s.next());
    chunk = readSome(fd, kReadChunk);
    if (chunk.empty()) throw InvalidFormat(codec::kEndOfInputMessage);
    pos = 0;
    s = next.step(chunk, pos);
    if (s.isPartial()) forward(chunk);
  }
  if (s.isFail()) throw InvalidFormat(s.failure().message);
  if (pos > 0) forward(chunk.slice(0, pos));
  return std::move(s.value());
}

// The same as an action of the context m.
template <class Ctx, codec::Parser P>
auto decodeHandle(const jobs::MonadAsync<Ctx>& m, int fd, P parser) {
  using A = codec::parser_value_t<P>;
  return m.monadIO.liftIO(jobs::IO<A>([fd, parser] { return decodeHandle(fd, parser); }));
}

// The visitor result when the computed digest is the requested one; else HashMismatchError.
template <class B>
B checkDigest(const vorl::Sha2_256& expected, std::pair<codec::Digest, B>&& computed) {
  vorl::Sha2_256 actual{computed.first};
  if (actual != expected) throw HashMismatchError(expected, actual);
  return std::move(computed.second);
}

// The byte back-end of one content area.
struct ByteBackend {
  // Opens the object stored under the digest, calls the consumer with its readable descriptor
  // and releases it when the consumer returns or fails. A missing object raises the back-end's
  // open error.
  std::function<void(const vorl::Sha2_256&, const std::function<void(int)>&)> getBytes;
  using ChunkWriter = std::function<void(const codec::Bytes&)>;
  using Finish = std::function<vorl::Sha2_256()>;
  // Calls the producer with a chunk writer and the finish action, which files the bytes written
  // and returns their id digest; releases what it opened when the producer returns or fails.
  std::function<void(const std::function<void(const ChunkWriter&, const Finish&)>&)> putBytes;
};

// The byte back-end of the named entries.
struct NamedBackend {
  // Opens the entry and calls the consumer with its readable descriptor.
  std::function<void(const std::string&, const std::function<void(int)>&)> getNamed;
  // Calls the producer with a chunk writer, then files the bytes under the name.
  std::function<void(const std::string&, const std::function<void(const ByteBackend::ChunkWriter&)>&)>
      putNamed;
};

template <class Ctx, class Id, class Codec>
class StoreAssoc {
public:
  template <class B>
  using Visitor = typename Codec::template Visitor<B>;
  using ValueSource = std::function<Id(const Visitor<Id>&)>;

  StoreAssoc(jobs::MonadAsync<Ctx> m, ByteBackend backend) : m_(std::move(m)), b_(std::move(backend)) {}

  // Decodes the object stored under id into the visitor; see the header comment.
  template <class V>
  auto assocGet(const Id& id, V visitor) const {
    return assocGetWith(id, Codec::decoder(std::move(visitor)));
  }

  // The same with a ready decoder of the area's value type (for a decoder built once).
  template <codec::Parser P>
  auto assocGetWith(const Id& id, P decoder) const {
    return assocRead(id, std::move(decoder), [](int fd, const auto& parser) { return decodeHandle(fd, parser); });
  }

  // Reads the object stored under id with the decoder, which checks that it is one well-formed
  // value, and hands `forward` exactly the object's bytes as they are read: the stored bytes
  // themselves, never a re-encoding. The digest is compared once the whole object has been read
  // and forwarded. Yields the decoder's result.
  template <codec::Parser P>
  auto assocForward(const Id& id, P decoder, std::function<void(const codec::Bytes&)> forward) const {
    return assocRead(id, std::move(decoder), [forward](int fd, const auto& parser) {
      return decodeHandleForwarding(fd, parser, forward);
    });
  }

  // Stores the value that source drives the visitor over; yields its id.
  auto assocPut(ValueSource source) const {
    auto backend = b_;
    return m_.withIORunner([backend, source](auto) {
      return jobs::IO<Id>([backend, source]() -> Id {
        std::optional<Id> id;
        backend.putBytes([&](const ByteBackend::ChunkWriter& w, const ByteBackend::Finish& f) {
          id.emplace(source(Codec::encoderThen(w, [f] { return fromDigest(f()); })));
        });
        return *id;
      });
    });
  }

  // Stores the bytes that `write` hands to its writer, which must be the encoding of one value
  // of the area's type (an encoder built once); yields their id.
  auto assocPutEncoded(std::function<void(const ByteBackend::ChunkWriter&)> write) const {
    auto backend = b_;
    return m_.withIORunner([backend, write](auto) {
      return jobs::IO<Id>([backend, write]() -> Id {
        std::optional<Id> id;
        backend.putBytes([&](const ByteBackend::ChunkWriter& w, const ByteBackend::Finish& f) {
          write(w);
          id.emplace(fromDigest(f()));
        });
        return *id;
      });
    });
  }

  static vorl::Sha2_256 toDigest(const Id& id) { return id.digest; }
  static Id fromDigest(const vorl::Sha2_256& d) { return Id{d}; }

private:
  // Opens the object, decodes it with `read` (descriptor, hashed parser) and checks the digest.
  template <codec::Parser P, class Read>
  auto assocRead(const Id& id, P decoder, Read read) const {
    auto parser = codec::runGetTHashed(std::move(decoder));
    using HB = codec::parser_value_t<decltype(parser)>;
    using B = typename HB::second_type;
    vorl::Sha2_256 d = toDigest(id);
    auto backend = b_;
    return m_.withIORunner([d, backend, parser, read](auto) {
      return jobs::IO<B>([d, backend, parser, read]() -> B {
        std::optional<HB> result;
        backend.getBytes(d, [&](int fd) { result.emplace(read(fd, parser)); });
        return checkDigest(d, std::move(*result));
      });
    });
  }

  jobs::MonadAsync<Ctx> m_;
  ByteBackend b_;
};

// Builds an area from its codec, context and byte back-end.
template <class Codec, class Id, class Ctx>
StoreAssoc<Ctx, Id, Codec> makeStoreAssoc(const jobs::MonadAsync<Ctx>& m, ByteBackend backend) {
  return StoreAssoc<Ctx, Id, Codec>(m, std::move(backend));
}

// The codecs of the three areas and of the named entries (the metadata codec).
template <class PlanCodec, class TreeCodec, class MetaCodec>
struct StoreCodecs {
  using Plan = PlanCodec;
  using Tree = TreeCodec;
  using Meta = MetaCodec;
};

template <class Ctx, class Codecs>
class Store {
public:
  using MetaCodec = typename Codecs::Meta;

  Store(jobs::MonadAsync<Ctx> m, ByteBackend plan, ByteBackend tree, ByteBackend meta, NamedBackend named)
      : storePlan(m, std::move(plan)),
        storeTree(m, std::move(tree)),
        storeMeta(m, std::move(meta)),
        m_(std::move(m)),
        named_(std::move(named)) {}

  StoreAssoc<Ctx, vorl::PlanID, typename Codecs::Plan> storePlan;
  StoreAssoc<Ctx, vorl::SourceID, typename Codecs::Tree> storeTree;
  StoreAssoc<Ctx, vorl::MetaID, typename Codecs::Meta> storeMeta;

  // Decodes the entry filed under name into the visitor; no digest is compared.
  template <class V>
  auto storeGetByName(const std::string& name, V visitor) const {
    auto parser = MetaCodec::decoder(std::move(visitor));
    using B = codec::parser_value_t<decltype(parser)>;
    auto named = named_;
    return m_.withIORunner([name, named, parser](auto) {
      return jobs::IO<B>([name, named, parser]() -> B {
        std::optional<B> result;
        named.getNamed(name, [&](int fd) { result.emplace(decodeHandle(fd, parser)); });
        return std::move(*result);
      });
    });
  }

  // Files the encoding of the value that source drives the encoder over under name, replacing
  // an earlier entry whole. Yields the source's result.
  template <class Source>
  auto storePutByName(const std::string& name, Source source) const {
    auto named = named_;
    using Enc = decltype(MetaCodec::encoderThen(std::declval<ByteBackend::ChunkWriter>(), UnitResult{}));
    using R = std::invoke_result_t<Source&, const Enc&>;
    return m_.withIORunner([name, named, source](auto) {
      return jobs::IO<R>([name, named, source]() mutable -> R {
        std::optional<R> result;
        named.putNamed(name, [&](const ByteBackend::ChunkWriter& w) {
          result.emplace(source(MetaCodec::encoderThen(w, UnitResult{})));
        });
        return std::move(*result);
      });
    });
  }

private:
  struct UnitResult {
    jobs::Unit operator()() const { return {}; }
  };
  jobs::MonadAsync<Ctx> m_;
  NamedBackend named_;
};

// Any store shows as "<store>".
template <class Ctx, class Codecs>
void showsPrec(std::string& out, int, const Store<Ctx, Codecs>&) {
  out += "<store>";
}

// Stores a plain value: the value source runs the area's visitor over it with `run` (the value
// type's fold, a function of the visitor and the value).
template <class Ctx, class Id, class Codec, class Value, class Run>
auto putValue(const StoreAssoc<Ctx, Id, Codec>& area, Run run, Value value) {
  using Src = typename StoreAssoc<Ctx, Id, Codec>::ValueSource;
  return area.assocPut(Src([run, value](const auto& visitor) { return run(visitor, value); }));
}

// ---- The local directory store -----------------------------------------------------------------

// root + "/by-name/" + name.
std::string byNamePath(const std::string& root, const std::string& name);

// The back-end of an area directory: objects are files named by their id text, written under a
// temporary name (mode 0600) and renamed into place.
ByteBackend localByteBackend(const std::string& areaDir);
// The named entries under root + "/by-name".
NamedBackend localNamedBackend(const std::string& root);

// The store over a local directory: "plan", "tree", "meta" and "by-name" under root. Building
// it touches no file.
template <class Codecs, class Ctx>
Store<Ctx, Codecs> localStore(const jobs::MonadAsync<Ctx>& m, const std::string& root) {
  return Store<Ctx, Codecs>(m, localByteBackend(root + "/plan"), localByteBackend(root + "/tree"),
                            localByteBackend(root + "/meta"), localNamedBackend(root));
}

}  // namespace zarn::realize
