// The content-addressed store: plans, source trees and metadata filed under the SHA-256 digest
// of their exact encoding, plus metadata entries filed under names.
//
// `Store` is one concrete class over a byte back-end (`ByteBackend`), the seam behind which the
// bytes live: a local directory (`localStore`) or an outside store program (`programStore`).
// It holds the three content areas (`StoreAssoc`: `storePlan`, `storeTree`, `storeMeta`) and the
// two named operations. Every operation runs in plain I/O on the calling thread.
//
// A value reaches the store as a writer: a function that hands the value's encoding, chunk by
// chunk, to the chunk writer it is given (the value's encoder driven over it, or a tree being
// read from disk). The store keeps the pieces it is handed, sharing their bytes, until the put
// returns: a piece, read-only like every Bytes, is never changed afterwards; a large one is
// written and hashed as it is, never copied. It leaves the store through a decoder (a parser of
// the value's type, made for the caller's visitor): `assocGet` decodes the stored object into
// it while hashing exactly the bytes the decoder consumed, and accepts the decoder's result only
// when that digest is the id's (else `HashMismatchError`). Named entries are read without a
// digest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/GetTHashed.hpp"
#include "codec/GetTRun.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Realize/StoreErrors.hpp"
#include "src/Realize/StoreIO.hpp"

namespace zarn::realize {

// Every read of a store object that is decoded here asks for this many bytes at most.
inline constexpr std::size_t kReadChunk = 4096;
// A read of an object that is forwarded (sent on as it is read) asks for up to this many, so
// that a large tree goes out in large sends.
inline constexpr std::size_t kForwardChunk = 256 * 1024;

// The three content areas.
enum class StoreArea { Plan, Tree, Meta };
// "plan", "tree" or "meta": the area's directory name and its word to a store program.
const char* areaWord(StoreArea a);

using ChunkWriter = std::function<void(const codec::Bytes&)>;
// Hands a value's encoding to the chunk writer, chunk by chunk, in order.
using ValueWriter = std::function<void(const ChunkWriter&)>;

// Where a store's bytes live.
class ByteBackend {
public:
  using Consumer = std::function<void(int)>;
  using Finish = std::function<vorl::Sha2_256()>;
  using Producer = std::function<void(const ChunkWriter&, const Finish&)>;

  virtual ~ByteBackend() = default;
  // Opens the object stored under the digest, calls the consumer with its readable descriptor
  // and releases it when the consumer returns or fails. A missing object raises the back-end's
  // open error.
  virtual void getBytes(StoreArea area, const vorl::Sha2_256& digest, const Consumer& consumer) const = 0;
  // Calls the producer with a chunk writer and the finish action, which files the bytes written
  // and returns their digest; releases what it opened when the producer returns or fails.
  virtual void putBytes(StoreArea area, const Producer& producer) const = 0;
  // Opens the named entry and calls the consumer with its readable descriptor.
  virtual void getNamed(const std::string& name, const Consumer& consumer) const = 0;
  // Calls the writer with a chunk writer, then files the bytes under the name, replacing an
  // earlier entry whole.
  virtual void putNamed(const std::string& name, const ValueWriter& write) const = 0;
  // Makes every put that has returned durable under its name (see LocalCommits::Batched);
  // raises a failure to do so. A back-end whose puts are durable when they return has nothing
  // to do.
  virtual void settle() const {}
};

// The file operations that make a local put durable, each giving 0 or an errno: a seam through
// which tests watch their order and make them fail. The defaults are the system's.
int systemSyncFile(int fd);
int systemCloseFile(Fd& fd);  // the descriptor is gone afterwards, whatever the result
int systemRename(const std::string& from, const std::string& to);
int systemSyncDirectory(const std::string& dir);
// Starts the write-back of the file's bytes [offset, offset + length) to the disk; with `wait`,
// also waits until they are written (sync_file_range). No durability rests on it: it only
// leaves less for the sync before the rename to wait for.
int systemStartWriteBack(int fd, std::uint64_t offset, std::uint64_t length, bool wait);
// The window of written bytes whose write-back a put starts at once.
inline constexpr std::uint64_t kWriteBackWindow = std::uint64_t{8} << 20;
struct LocalFileOps {
  std::function<int(int fd)> syncFile = systemSyncFile;
  std::function<int(int fd, std::uint64_t offset, std::uint64_t length, bool wait)> startWriteBack =
      systemStartWriteBack;
  std::function<int(Fd& fd)> closeFile = systemCloseFile;
  std::function<int(const std::string& from, const std::string& to)> rename = systemRename;
  std::function<int(const std::string& dir)> syncDirectory = systemSyncDirectory;
};

// When a local store's puts of content objects are durable.
enum class LocalCommits {
  // When the put returns.
  EachPut,
  // At the next settle: the put of a small object writes its temporary file and returns its
  // id; the file's sync, its rename and the sync of its directory wait, with those of the other
  // puts, for the store's settle (Store::settle, settleDeferredPuts), which commits them
  // together. A read of an object whose commit waits, a put under a name, and a batch grown to
  // its bound settle first. Large objects are committed when their put returns. A process
  // settles before anything that names a put object leaves it; a failed settle is raised then,
  // and again by every later settle of the store.
  Batched,
};

// The local directory back-end: "plan", "tree", "meta" and "by-name" under root.
std::shared_ptr<const ByteBackend> localByteBackend(const std::string& root, LocalFileOps ops = {},
                                                    LocalCommits commits = LocalCommits::EachPut);
// The store program back-end (src/Realize/StoreProgram.hpp).
std::shared_ptr<const ByteBackend> programByteBackend(const std::string& program);

// Decodes one value from the open descriptor with the parser, reading as the parser asks and
// handing it whatever has arrived. Bytes after the value are not read. A decoder failure, or
// the end of the stream before the value is complete, raises `InvalidFormat`.
template <codec::Parser P>
codec::parser_value_t<P> decodeHandle(int fd, const P& parser) {
  auto r = codec::runGetTWith([fd] { return readSome(fd, kReadChunk); }, parser);
  if (!r.ok()) throw InvalidFormat(r.message());
  return std::move(r.value().first);
}

// Decodes one value like `decodeHandle`, and hands `forward` exactly the bytes the parser
// consumed, in order: each chunk once the parser has asked for more after it, then the part of
// the last chunk up to the value's end. Bytes after the value are neither read on purpose nor
// forwarded; a chunk the parser refuses is not forwarded.
template <codec::Parser P>
codec::parser_value_t<P> decodeHandleForwarding(int fd, const P& parser, const ChunkWriter& forward) {
  // The bytes go on to `forward` on a thread of their own while the next ones are read, decoded
  // and hashed here; all of them have gone when this returns or raises.
  ByteStage sending(forward);
  codec::Bytes last;
  auto r = codec::runGetTWith(
      [&] {
        if (!last.empty()) sending.push(last);
        last = readSome(fd, kForwardChunk);
        return last;
      },
      parser);
  if (!r.ok()) {
    sending.finish();
    throw InvalidFormat(r.message());
  }
  std::size_t consumed = last.size() - r.value().second.size();
  if (consumed > 0) sending.push(last.slice(0, consumed));
  sending.finish();
  return std::move(r.value().first);
}

// The decoder's result when the computed digest is the requested one; else HashMismatchError.
template <class B>
B checkDigest(const vorl::Sha2_256& expected, std::pair<codec::Sha2_256, B>&& computed) {
  if (computed.first != expected) throw HashMismatchError(expected, computed.first);
  return std::move(computed.second);
}

// Files the bytes that `write` hands to its chunk writer in the area; yields their digest.
vorl::Sha2_256 putObject(const ByteBackend& backend, StoreArea area, const ValueWriter& write);

// One content area: objects of one value type, filed under the digest of their encoding.
template <class Id>
class StoreAssoc {
public:
  StoreAssoc(std::shared_ptr<const ByteBackend> backend, StoreArea area)
      : backend_(std::move(backend)), area_(area) {}

  // Decodes the object stored under id with the decoder (see the header comment) and yields
  // the decoder's result once the digest of the bytes it consumed has been found to be id's.
  template <codec::Parser P>
  codec::parser_value_t<P> assocGet(const Id& id, const P& decoder) const {
    return read(id, decoder, [](int fd, const auto& parser) { return decodeHandle(fd, parser); });
  }

  // Reads the object like `assocGet` and hands `forward` exactly the object's bytes as they are
  // read: the stored bytes themselves, never a re-encoding. The digest is compared once the
  // whole object has been read and forwarded.
  template <codec::Parser P>
  codec::parser_value_t<P> assocForward(const Id& id, const P& decoder, const ChunkWriter& forward) const {
    // The bytes forwarded are exactly those the decoder consumed, so they are hashed as they go
    // out, on a thread of their own: reading and decoding, hashing and sending overlap, and the
    // one pass of SHA-256 over the object is the whole cost of the check.
    std::optional<codec::parser_value_t<P>> result;
    const vorl::Sha2_256 d = toDigest(id);
    codec::Sha256 hash;
    backend_->getBytes(area_, d, [&](int fd) {
      ByteStage hashing([&hash](const codec::Bytes& b) { hash.update(b); });
      ChunkWriter hashedForward = [&hashing, &forward](const codec::Bytes& b) {
        hashing.push(b);
        forward(b);
      };
      result.emplace(decodeHandleForwarding(fd, decoder, hashedForward));
      hashing.finish();
    });
    return checkDigest(d, std::pair<codec::Sha2_256, codec::parser_value_t<P>>(hash.finish(), std::move(*result)));
  }

  // Stores the bytes that `write` hands to its writer, which must be the encoding of one value
  // of the area's type; yields their id.
  Id assocPut(const ValueWriter& write) const { return fromDigest(putObject(*backend_, area_, write)); }

  static vorl::Sha2_256 toDigest(const Id& id) { return id.digest; }
  static Id fromDigest(const vorl::Sha2_256& d) { return Id{d}; }
  StoreArea area() const { return area_; }

private:
  // Opens the object, decodes it with `decode` (descriptor, hashed parser) and checks the digest.
  template <codec::Parser P, class Decode>
  codec::parser_value_t<P> read(const Id& id, const P& decoder, const Decode& decode) const {
    auto parser = codec::runGetTHashed(decoder);
    std::optional<codec::parser_value_t<decltype(parser)>> result;
    vorl::Sha2_256 d = toDigest(id);
    backend_->getBytes(area_, d, [&](int fd) { result.emplace(decode(fd, parser)); });
    return checkDigest(d, std::move(*result));
  }

  std::shared_ptr<const ByteBackend> backend_;
  StoreArea area_;
};

class Store {
public:
  explicit Store(std::shared_ptr<const ByteBackend> backend);

  StoreAssoc<vorl::PlanID> storePlan;
  StoreAssoc<vorl::SourceID> storeTree;
  StoreAssoc<vorl::MetaID> storeMeta;

  // Decodes the entry filed under name with the decoder; no digest is compared.
  template <codec::Parser P>
  codec::parser_value_t<P> storeGetByName(const std::string& name, const P& decoder) const {
    std::optional<codec::parser_value_t<P>> result;
    backend_->getNamed(name, [&](int fd) { result.emplace(decodeHandle(fd, decoder)); });
    return std::move(*result);
  }

  // Files the bytes that `write` hands to its writer under name, replacing an earlier entry
  // whole.
  void storePutByName(const std::string& name, const ValueWriter& write) const;

  const ByteBackend& backend() const { return *backend_; }

  // Makes every put that has returned durable under its name (ByteBackend::settle).
  void settle() const;

private:
  std::shared_ptr<const ByteBackend> backend_;
};

// Settles every batched local store of the process (LocalCommits::Batched); raises the first
// failure.
void settleDeferredPuts();

// Any store shows as "<store>".
void showsPrec(std::string& out, int prec, const Store& s);

// ---- The local directory store -----------------------------------------------------------------

// root + "/by-name/" + name.
std::string byNamePath(const std::string& root, const std::string& name);

// The local back-end's two operations on an area directory: objects are files named by their id
// text. A put writes a temporary file (mode 0600, "<unique>.tmp" in the area directory, locked
// while it is written), syncs it and checks its close, renames it to the id text and syncs the
// directory; a failure on the way removes the temporary file and stores nothing.
void localGetBytes(const std::string& areaDir, const vorl::Sha2_256& digest, const ByteBackend::Consumer& consumer);
void localPutBytes(const std::string& areaDir, const ByteBackend::Producer& producer, const LocalFileOps& ops = {});

// The store over a local directory: "plan", "tree", "meta" and "by-name" under root. Building
// it touches no file. The first put into a directory sweeps the stale temporary files that
// killed writers left there (sweepStaleTemporaries).
Store localStore(const std::string& root, LocalFileOps ops = {}, LocalCommits commits = LocalCommits::EachPut);

}  // namespace zarn::realize
