// Source tree encoder and digest.
#include "src/Data/VORL/SourceTreeCodec.hpp"

#include "codec/CborDecode.hpp"
#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/InstancesBool.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <set>

#include <cstring>
#include <stdexcept>

namespace zarn::vorl {

void SourceTreeEncoder::header(std::uint8_t major, std::uint64_t arg) {
  consumer_(codec::cborHeaderChunk(major, static_cast<std::int64_t>(arg)));
}

void SourceTreeEncoder::byteString(const Bytes& s) {
  consumer_(codec::cborStringChunk(2, s.data(), s.size()));
}

void SourceTreeEncoder::beginDir(std::int64_t count) {
  static const std::uint8_t tag = 0xc6;
  consumer_(Bytes::copy(&tag, 1));
  header(5, static_cast<std::uint64_t>(count));
}

void SourceTreeEncoder::entryName(const Bytes& name) { byteString(name); }

void SourceTreeEncoder::beginFile(SourcePerm perm, std::optional<std::int64_t> length) {
  const std::uint8_t head[3] = {0xc7, 0x82, perm == SourcePerm::Executable ? std::uint8_t{0xf5} : std::uint8_t{0xf4}};
  consumer_(Bytes::copy(head, 3));
  if (length) {
    header(2, static_cast<std::uint64_t>(*length));
  } else {
    static const std::uint8_t open = 0x5f;
    consumer_(Bytes::copy(&open, 1));
  }
  announced_.push_back(length.has_value());
}

void SourceTreeEncoder::fileChunk(const Bytes& piece) {
  if (announced_.empty()) throw std::logic_error("SourceTreeEncoder: contents outside a file");
  if (announced_.back()) {
    consumer_(piece);
  } else {
    header(2, piece.size());
    consumer_(piece);
  }
}

void SourceTreeEncoder::endFile() {
  if (announced_.empty()) throw std::logic_error("SourceTreeEncoder: end of a file never begun");
  bool announced = announced_.back();
  announced_.pop_back();
  if (!announced) {
    static const std::uint8_t brk = 0xff;
    consumer_(Bytes::copy(&brk, 1));
  }
}

void SourceTreeEncoder::symLink(const Bytes& target) {
  static const std::uint8_t tag = 0xc8;
  consumer_(Bytes::copy(&tag, 1));
  byteString(target);
}

// ---------------------------------------------------------------------------------------------
// Decoding

std::string sourceTreeTagMessage(std::int64_t tag) {
  return "Invalid source tree tag " + std::to_string(tag) + " (expected 6, 7 or 8)";
}

std::string fileArraySizeMessage(std::int64_t count) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Expected array of size %d, got %lld", 2, static_cast<long long>(count));
  return buf;
}

namespace {

using Unit = std::monostate;
// What a parser answers when stepped on a chunk (named after GetT's own step type).
using PStep = decltype(std::declval<const codec::GetT<Unit>&>().step(std::declval<const Bytes&>(),
                                                                    std::declval<std::size_t&>()));
constexpr const char* kIndefiniteArrayMessage = "Expected definite-length array, got indefinite-length instead";

PStep treeStep(SourceTreeSink* sink, const Bytes& c, std::size_t& pos);

// One whole tree, counted as one level of nesting.
struct TreeP {
  using value_type = Unit;
  SourceTreeSink* sink;
  PStep step(const Bytes& c, std::size_t& pos) const { return treeStep(sink, c, pos); }
};

// ----- Directories: the names seen so far in each open directory refuse a repeated name.
using SeenNames = std::shared_ptr<std::set<std::string, std::less<>>>;

struct EntryItem {
  SourceTreeSink* sink;
  SeenNames seen;
  auto operator()(Unit) const {
    auto name = codec::getCborStrictByteString([seen = seen](Bytes n) {
      return [seen, n]() -> std::optional<Bytes> {
        if (!seen->emplace(n.view()).second) return std::nullopt;
        return n;
      };
    });
    return codec::thenFinish<Unit>(std::move(name), [sink = sink](std::optional<Bytes> n, const Bytes& c,
                                                                 std::size_t& pos) -> PStep {
      if (!n) return PStep::fail(std::string(kDuplicateEntryMessage));
      sink->entryName(*n);
      return codec::nestedGetT(TreeP{sink}).step(c, pos);
    });
  }
};

struct EndDir {
  SourceTreeSink* sink;
  PStep operator()(Unit, const Bytes&, std::size_t&) const {
    sink->endDir();
    return PStep::done(Unit{});
  }
};

struct DirBody {
  SourceTreeSink* sink;
  PStep operator()(std::optional<std::int64_t> count, const Bytes& c, std::size_t& pos) const {
    if (!count) return PStep::fail(codec::kIndefiniteMapMessage);
    if (*count < 0) return PStep::fail(codec::negativeItemCountMessage(*count));
    sink->beginDir(*count);
    auto items = codec::getCborItems(*count, Unit{}, EntryItem{sink, std::make_shared<std::set<std::string, std::less<>>>()});
    return codec::thenFinish<Unit>(std::move(items), EndDir{sink}).step(c, pos);
  }
};

// ----- Files
struct Piece {
  SourceTreeSink* sink;
  auto operator()(Unit, const Bytes& piece) const {
    return [sink = sink, piece]() {
      if (!piece.empty()) sink->fileChunk(piece);
      return Unit{};
    };
  }
};

// One definite chunk of unannounced contents, handed on whole.
struct ChunkItem {
  SourceTreeSink* sink;
  auto operator()(Unit) const {
    return codec::thenFinish<Unit>(codec::expectHeader(2), [sink = sink](std::optional<std::int64_t> n, const Bytes& c,
                                                                       std::size_t& pos) -> PStep {
      if (!n) return PStep::fail(codec::kIndefiniteChunkMessage);
      if (*n < 0) return PStep::fail(codec::kNegativeLengthMessage);
      return codec::thenFinish<Unit>(codec::liftCerealGet(codec::getBytes(*n)),
                                     [sink](Bytes whole, const Bytes&, std::size_t&) {
                                       if (!whole.empty()) sink->fileChunk(whole);
                                       return PStep::done(Unit{});
                                     })
          .step(c, pos);
    });
  }
};

struct EndFile {
  SourceTreeSink* sink;
  PStep operator()(Unit, const Bytes&, std::size_t&) const {
    sink->endFile();
    return PStep::done(Unit{});
  }
};

struct Contents {
  SourceTreeSink* sink;
  SourcePerm perm;
  PStep operator()(std::optional<std::int64_t> length, const Bytes& c, std::size_t& pos) const {
    if (length) {
      if (*length < 0) return PStep::fail(codec::kNegativeLengthMessage);
      sink->beginFile(perm, *length);
      return codec::thenFinish<Unit>(codec::takeBytesFold(Piece{sink}, *length, Unit{}), EndFile{sink}).step(c, pos);
    }
    sink->beginFile(perm, std::nullopt);
    return codec::thenFinish<Unit>(codec::getCborItems(std::nullopt, Unit{}, ChunkItem{sink}), EndFile{sink})
        .step(c, pos);
  }
};

struct FileBody {
  SourceTreeSink* sink;
  PStep operator()(std::optional<std::int64_t> count, const Bytes& c, std::size_t& pos) const {
    if (!count) return PStep::fail(kIndefiniteArrayMessage);
    if (*count != 2) return PStep::fail(fileArraySizeMessage(*count));
    auto perm = codec::getCborBool([](bool exec) { return [exec] { return exec; }; });
    return codec::thenFinish<Unit>(std::move(perm), [sink = sink](bool exec, const Bytes& c2, std::size_t& pos2) {
             return codec::thenFinish<Unit>(codec::expectHeader(2),
                                            Contents{sink, exec ? SourcePerm::Executable : SourcePerm::Data})
                 .step(c2, pos2);
           })
        .step(c, pos);
  }
};

struct AfterTag {
  SourceTreeSink* sink;
  PStep operator()(std::int64_t tag, const Bytes& c, std::size_t& pos) const {
    switch (tag) {
      case 6: return codec::thenFinish<Unit>(codec::expectHeader(5), DirBody{sink}).step(c, pos);
      case 7: return codec::thenFinish<Unit>(codec::expectHeader(4), FileBody{sink}).step(c, pos);
      case 8: {
        auto target = codec::getCborStrictByteString([sink = sink](Bytes t) {
          return [sink, t] {
            sink->symLink(t);
            return Unit{};
          };
        });
        return target.step(c, pos);
      }
      default: return PStep::fail(sourceTreeTagMessage(tag));
    }
  }
};

PStep treeStep(SourceTreeSink* sink, const Bytes& c, std::size_t& pos) {
  return codec::thenFinish<Unit>(codec::getTagHeader(), AfterTag{sink}).step(c, pos);
}

}  // namespace

codec::GetT<std::monostate> sourceTreeDecoder(SourceTreeSink& sink) {
  return codec::GetT<Unit>(codec::nestedGetT(TreeP{&sink}));
}

// ---------------------------------------------------------------------------------------------

SourceHasher::SourceHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::runtime_error("failed to create new context");
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("digest initialization failed");
  }
}

SourceHasher::~SourceHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void SourceHasher::update(const Bytes& b) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), b.data(), b.size()) != 1)
    throw std::runtime_error("digest update failed");
}

Sha2_256 SourceHasher::finish() {
  Sha2_256 d;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.bytes.data(), &n) != 1 || n != d.bytes.size())
    throw std::runtime_error("digest finalization failed");
  return d;
}

std::string encodeSourceTree(const std::function<void(SourceTreeSink&)>& walk) {
  std::string out;
  SourceTreeEncoder enc([&](const Bytes& b) { out.append(b.view()); });
  walk(enc);
  return out;
}

SourceID sourceIdOf(const std::function<void(SourceTreeSink&)>& walk) {
  SourceHasher h;
  SourceTreeEncoder enc([&](const Bytes& b) { h.update(b); });
  walk(enc);
  return SourceID{h.finish()};
}

}  // namespace zarn::vorl
