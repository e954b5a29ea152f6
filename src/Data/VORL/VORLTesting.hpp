// Test support of the data model's tests and fuzz targets: an event-recording source tree sink,
// temporary directories, byte literals and a count of open descriptors; small tree values;
// fixtures of the conversation tests (a connected socket pair, scripted reads, the package every
// fake client asks for, what a piece of code writes to standard output); and plan values made
// from a stream of bytes, with the run of a decoder over a list of chunks compared between the
// direct and the visitor path.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/CodecTesting.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTRun.hpp"
#include "codec/LazyBytes.hpp"
#include "codec/Posix.hpp"
#include "codec/Show.hpp"
#include "src/Data/VORL/Packet.hpp"
#include "src/Data/VORL/PacketRecv.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/SourceTree.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl::testing {

// Records every event as one line: "dir N", "name X", "end-dir", "file E|D N|-", "chunk N",
// "end-file", "link X" (names and targets as given; chunks by their size).
class RecordingSink : public SourceTreeSink {
public:
  std::vector<std::string> events;
  std::string contents;  // all chunk bytes, joined
  // Called after each chunk is recorded, with the chunk's index; may throw.
  std::function<void(int)> onChunk;

  void beginDir(std::int64_t n) override { events.push_back("dir " + std::to_string(n)); }
  void entryName(const Bytes& name) override { events.push_back("name " + name.toString()); }
  void endDir() override { events.push_back("end-dir"); }
  void beginFile(SourcePerm p, std::optional<std::int64_t> len) override {
    events.push_back(std::string("file ") + (p == SourcePerm::Executable ? "E " : "D ") +
                     (len ? std::to_string(*len) : "-"));
  }
  void fileChunk(const Bytes& b) override {
    events.push_back("chunk " + std::to_string(b.size()));
    contents.append(b.view());
    if (onChunk) onChunk(chunks_++);
  }
  void endFile() override { events.push_back("end-file"); }
  void symLink(const Bytes& t) override { events.push_back("link " + t.toString()); }

private:
  int chunks_ = 0;
};

// A fresh directory under the system's temporary directory, removed with everything below it
// when the object goes (write bits are restored first, since trees are written read-only).
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-st-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  codec::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw std::runtime_error("open " + path);
  codec::writeAll(fd.get(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path.c_str());
  if (fd.close() != 0) throw std::runtime_error("close " + path);
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  codec::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("open " + path);
  std::string out;
  std::uint8_t buf[65536];
  while (std::size_t n = codec::readSome(fd.get(), buf, sizeof buf, path.c_str()))
    out.append(reinterpret_cast<const char*>(buf), n);
  return out;
}

// The path of the directory at depth `levels` of a chain made below `top` of directories named
// "d" (`top` itself is depth 1).
inline std::string chainPath(const std::string& top, std::size_t levels) {
  std::string p = top;
  for (std::size_t i = 1; i < levels; ++i) p += "/d";
  return p;
}

// The bytes written as hex pairs separated by blanks ("c6 a0").
inline std::string hexBytes(const std::string& hex) { return codec::testing::fromHex(hex).toString(); }

// The bytes as hex pairs separated by blanks.
inline std::string toHex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    codec::showsHex(out, std::span<const std::uint8_t>(&c, 1));
  }
  return out;
}

// Runs a parser over the given chunks of input.
template <class P>
auto runOnChunks(const P& parser, std::vector<Bytes> chunks) {
  return codec::runGetTOnChunks(parser, codec::LazyBytes::fromChunks(std::move(chunks)));
}

// The number of entries of a directory, leaving out "." and ".."; -1 where it cannot be read.
inline int entriesIn(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The number of descriptors this process has open.
inline int openDescriptors() {
  const int n = entriesIn("/proc/self/fd");
  return n < 0 ? n : n - 1;  // the listing's own descriptor
}

// ---- Tree values ------------------------------------------------------------------------------

inline SourceTree dataFile(const std::string& s, SourcePerm p = SourcePerm::Data) {
  SourceFile f{p, {}};
  if (!s.empty()) f.contents = LazyBytes::fromChunk(Bytes::copy(s));
  return f;
}

inline SourceTree dirOf(std::initializer_list<std::pair<std::string, SourceTree>> entries) {
  SourceDir d;
  for (const auto& [k, v] : entries) d.entries.insert_or_assign(ShortBytes(k), v);
  return d;
}

inline SourceTree linkTo(const std::string& t) { return SymLink{ShortBytes(t)}; }

// A file whose contents are held in the given chunks.
inline SourceTree chunkedFile(SourcePerm p, const std::vector<std::string>& chunks) {
  std::vector<Bytes> b;
  for (const auto& c : chunks) b.push_back(Bytes::copy(c));
  return SourceFile{p, LazyBytes::fromChunks(std::move(b))};
}

// ---- Conversations ----------------------------------------------------------------------------

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Hands out the scripted chunks one per read, then "closed" (no bytes) for ever; records the
// count asked for by every read.
struct ScriptedRecv {
  std::deque<codec::Bytes> chunks;
  std::vector<std::size_t> asked;
  RecvFn fn() {
    return [this](std::size_t n) {
      asked.push_back(n);
      if (chunks.empty()) return codec::Bytes();
      codec::Bytes b = chunks.front();
      chunks.pop_front();
      return b;
    };
  }
};

// Standard output written while `body` runs.
template <class F>
std::string stdoutOf(F&& body) {
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

inline SourceTree fileTree(const std::string& contents) {
  return SourceTree(SourceFile{SourcePerm::Data, codec::LazyBytes::fromChunk(codec::Bytes::copy(contents))});
}

inline PackageID<SystemName> package() {
  return PackageID<SystemName>{SystemName::Linux_X86_64, PlanID{sha256Of(std::string_view("plan"))}, "foo"};
}

inline std::function<void()> shutdownOf(int fd) {
  return [fd] { ::shutdown(fd, SHUT_RDWR); };
}

// ---- Plans from bytes, and the direct and visitor paths side by side --------------------------

// Draws small numbers from bytes; zeros when they run out.
class ByteSource {
public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }

  std::string text() {
    static const char* const kPieces[] = {"a", "PATH", "/bin", "x", "é", "-", "=", "", "zz", "\xe2\x82\xac"};
    std::string s;
    for (std::size_t n = below(5); n > 0; --n) s += kPieces[below(10)];
    return s;
  }
  Sha2_256 digest() {
    Sha2_256 d;
    std::uint8_t seed = next();
    for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return d;
  }
  SystemName system() { return static_cast<SystemName>(below(3)); }
  MetaSystemName metaSystem() {
    std::size_t i = below(4);
    if (i == 0) return DefaultSystem{};
    return OtherSystem{static_cast<SystemName>(i - 1)};
  }
  template <class V, class F>
  PerSystem<V> perSystem(F value) {
    PerSystem<V> m;
    m.defaultMapVal = value();
    for (std::size_t n = below(3); n > 0; --n) m.defaultMapMap[system()] = value();
    return m;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> v;
    for (std::size_t n = below(4); n > 0; --n) v.push_back(text());
    return v;
  }
  PackageRef packageRef() {
    return perSystem<PackageID<MetaSystemName>>(
        [&] { return PackageID<MetaSystemName>{metaSystem(), PlanID{digest()}, text()}; });
  }
  EnvValue envValue() {
    if (below(2) == 0) {
      Dependencies d{below(2) ? DepType::TargetDep : DepType::BuildDep, {}};
      for (std::size_t n = below(3); n > 0; --n) d.depPackages.push_back(packageRef());
      return d;
    }
    return VarValue{perSystem<EnvString>([&] { return EnvString{below(2) == 1, text()}; })};
  }
  Build build() {
    switch (below(3)) {
      case 0: {
        CommandBuild c;
        c.builderPath = PathFrom<ComponentID>{ComponentID{PlanID{digest()}, text()}, texts()};
        c.builderArgs = texts();
        for (std::size_t n = below(3); n > 0; --n) c.builderComponents[text()] = texts();
        for (std::size_t n = below(4); n > 0; --n) c.builderEnv[text()] = envValue();
        c.builderLimits.limitsMemory = perSystem<std::int64_t>([&] { return integer(); });
        c.builderLimits.limitsExtraPaths = texts();
        return c;
      }
      case 1: {
        SourceBuild s;
        for (std::size_t n = below(3); n > 0; --n) {
          auto& entry = s.sourceComponents[text()];
          entry.first = perSystem<SourceID>([&] { return SourceID{digest()}; });
          for (std::size_t k = below(3); k > 0; --k) entry.second.push_back(packageRef());
        }
        return s;
      }
      default: return IndirectBuild{ComponentID{PlanID{digest()}, text()}};
    }
  }
  std::int64_t integer() {
    static const std::int64_t kValues[] = {0, 1, 23, 24, 255, 256, 65536, -1, -24, -25, INT64_MIN, INT64_MAX};
    return kValues[below(12)];
  }
  PlanMeta meta(int depth = 0) {
    switch (below(depth > 6 ? 6 : 8) + (depth > 6 ? 2 : 0)) {
      case 0: {
        MetaDict d;
        for (std::size_t n = below(3); n > 0; --n) d.metaDict[text()] = meta(depth + 1);
        return d;
      }
      case 1: {
        MetaList l;
        for (std::size_t n = below(3); n > 0; --n) l.metaList.push_back(meta(depth + 1));
        return l;
      }
      case 2: return MetaString{text()};
      case 3: return MetaNumber{integer()};
      case 4: return MetaBool{below(2) == 1};
      case 5: return MetaPlan{PlanID{digest()}};
      case 6: return MetaRef{MetaID{digest()}};
      default: return MetaByteString{codec::Bytes::copy(text())};
    }
  }
  Plan plan() { return Plan{build(), meta()}; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// How a decoder ended on a list of chunks.
template <class A>
struct Outcome {
  int kind = 1;  // 0 Done, 1 still Partial after the last chunk, 2 Error
  std::size_t chunk = 0;  // the chunk it ended on
  std::int64_t consumed = 0;
  codec::Bytes rest;
  std::string message;
  std::optional<A> value;

  friend bool operator==(const Outcome& a, const Outcome& b) {
    return a.kind == b.kind && a.chunk == b.chunk && a.consumed == b.consumed && a.rest == b.rest &&
           a.message == b.message && a.value == b.value;
  }
};

template <class A>
Outcome<A> runFrom(codec::GetT<A> p, const std::vector<codec::Bytes>& chunks, std::size_t i) {
  Outcome<A> out;
  for (; i < chunks.size(); ++i) {
    codec::ResultT<A> r = p(chunks[i]);
    if (auto* k = std::get_if<1>(&r)) {
      p = std::move(k->next);
      continue;
    }
    out.chunk = i;
    if (auto* d = std::get_if<0>(&r)) {
      out.kind = 0;
      out.consumed = d->consumed;
      out.rest = d->rest;
      out.value.emplace(std::move(d->value));
    } else {
      auto& e = *std::get_if<2>(&r);
      out.kind = 2;
      out.consumed = e.consumed;
      out.rest = e.rest;
      out.message = e.message;
    }
    return out;
  }
  out.chunk = chunks.size();
  return out;
}

// Runs the decoder over the chunks; where it answers Partial the first time, the continuation is
// run over the remaining chunks twice. False when the second run differs from the first.
template <class A>
bool runTwice(const codec::GetT<A>& p, const std::vector<codec::Bytes>& chunks, Outcome<A>& out) {
  if (chunks.empty()) {
    out = Outcome<A>{};
    return true;
  }
  codec::ResultT<A> r = p(chunks[0]);
  if (auto* k = std::get_if<1>(&r)) {
    codec::GetT<A> next = std::move(k->next);
    out = runFrom(next, chunks, 1);
    return runFrom(next, chunks, 1) == out;
  }
  out = runFrom(p, std::vector<codec::Bytes>{chunks[0]}, 0);
  return true;
}

// The input cut at the given positions (ascending, at most its size).
inline std::vector<codec::Bytes> cutAt(const codec::Bytes& input, const std::vector<std::size_t>& cuts) {
  std::vector<codec::Bytes> out;
  std::size_t from = 0;
  for (std::size_t c : cuts) {
    out.push_back(input.slice(from, c - from));
    from = c;
  }
  out.push_back(input.drop(from));
  return out;
}

// The two decoders agree on the chunks, each continuation run twice alike. Describes the first
// difference in `why`.
template <class A>
bool sameOutcome(const codec::GetT<A>& direct, const codec::GetT<A>& visitor,
                 const std::vector<codec::Bytes>& chunks, std::string& why) {
  Outcome<A> d, v;
  if (!runTwice(direct, chunks, d)) {
    why = "the direct continuation run twice differs";
    return false;
  }
  if (!runTwice(visitor, chunks, v)) {
    why = "the visitor continuation run twice differs";
    return false;
  }
  if (d == v) return true;
  why = "direct: kind " + std::to_string(d.kind) + " chunk " + std::to_string(d.chunk) + " consumed " +
        std::to_string(d.consumed) + " \"" + d.message + "\"; visitor: kind " + std::to_string(v.kind) +
        " chunk " + std::to_string(v.chunk) + " consumed " + std::to_string(v.consumed) + " \"" + v.message +
        "\"" + (d.value == v.value ? "" : " (values differ)");
  return false;
}

// ---- Plan fields under every split ------------------------------------------------------------

// The bytes the incremental encoder of T writes for the value, joined.
template <class T>
codec::Bytes encoded(const T& value) {
  std::vector<std::uint8_t> out;
  for (const codec::Bytes& c : codec::encodeToLazyBytes(value).chunks()) out.insert(out.end(), c.begin(), c.end());
  return codec::Bytes::adopt(std::move(out));
}

// The rebuilding incremental decoder of T.
template <class T>
auto decoderOf() {
  return codec::decodeIncremental<T>(codec::buildHylo<T>());
}

// Decodes `input` under every split: either the value `want` with `rest` left over, or the
// failure `message`.
template <class T>
void expectDecodes(const codec::Bytes& input, const T& want, const codec::Bytes& rest = codec::Bytes()) {
  codec::testing::forEverySplit(decoderOf<T>(), input, [&](const auto& out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << split << ": " << out.message;
    EXPECT_TRUE(*out.value == want) << split;
    EXPECT_EQ(codec::testing::hex(out.leftover), codec::testing::hex(rest)) << split;
  });
}

template <class T>
void expectFails(const codec::Bytes& input, const std::string& message) {
  codec::testing::forEverySplit(decoderOf<T>(), input, [&](const auto& out, const std::string& split) {
    EXPECT_FALSE(out.ok()) << split;
    EXPECT_EQ(out.message, message) << split;
  });
}

// The digest whose bytes count 0, 1, 2 and on.
inline Sha2_256 counting() {
  Sha2_256 d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(i);
  return d;
}

inline codec::Bytes digestBytes(const Sha2_256& d) { return codec::Bytes::copy(d.bytes.data(), d.bytes.size()); }

// Joins two byte strings, for writing expected encodings as sums of their parts.
inline codec::Bytes operator+(const codec::Bytes& a, const codec::Bytes& b) { return codec::testing::concat({a, b}); }

// The header of a 32-byte byte string, as a digest is written.
inline const codec::Bytes kHeader32 = codec::testing::bytesOf({0x58, 0x20});

}  // namespace zarn::vorl::testing
