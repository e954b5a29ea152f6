// A store codec for tests: the value is a byte string, encoded as one CBOR byte string whose
// payload is handed on in pieces of at most 1000 bytes. Its visitor is a function of the value.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>

#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "src/Realize/Store.hpp"

namespace zarn::realize::testing {

// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/zarn-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// The stand-in store program built with the tests.
inline const std::string kProgram = std::string(ZARN_BINARY_DIR) + "/src/Realize/FakeStore";

// A fresh directory for the stand-in and its misbehaviour, for one test.
class StandIn {
public:
  explicit StandIn(const char* mode = "ok") : dir(tmp.path) {
    ::setenv("ZARN_FAKE_STORE_DIR", dir.c_str(), 1);
    setMode(mode);
  }
  ~StandIn() {
    ::unsetenv("ZARN_FAKE_STORE_DIR");
    ::unsetenv("ZARN_FAKE_STORE_MODE");
  }
  void setMode(const char* mode) { ::setenv("ZARN_FAKE_STORE_MODE", mode, 1); }
  std::string argsLog() const {
    std::ifstream f(dir + "/args.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  TempDir tmp;
  std::string dir;
};

struct BlobCodec {
  template <class B>
  using Visitor = std::function<B(const codec::Bytes&)>;

  template <class B>
  static auto decoder(Visitor<B> v) {
    return codec::getCborStrictByteString([v](codec::Bytes b) { return [v, b] { return v(b); }; });
  }

  template <class K>
  static auto encoderThen(ByteBackend::ChunkWriter sink, K k) {
    using R = std::invoke_result_t<K&>;
    return Visitor<R>([sink, k](const codec::Bytes& b) mutable {
      sink(codec::cborHeaderChunk(2, static_cast<std::int64_t>(b.size())));
      for (std::size_t i = 0; i < b.size(); i += 1000) sink(b.slice(i, 1000));
      return k();
    });
  }
};

using BlobCodecs = StoreCodecs<BlobCodec, BlobCodec, BlobCodec>;
using BlobStore = Store<jobs::IOContext, BlobCodecs>;

// The value source of a plain value, and the visitor that rebuilds it.
template <class Id>
std::function<Id(const BlobCodec::Visitor<Id>&)> blobSource(codec::Bytes b) {
  return [b](const BlobCodec::Visitor<Id>& v) { return v(b); };
}
inline BlobCodec::Visitor<codec::Bytes> rebuild() {
  return [](const codec::Bytes& b) { return b; };
}

inline codec::Bytes bytesOf(const std::string& s) { return codec::Bytes::copy(s); }
inline std::string textOf(const codec::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// The encoding of a blob as the codec writes it.
inline std::string encodingOf(const std::string& s) {
  std::string out;
  auto v = BlobCodec::encoderThen([&](const codec::Bytes& c) { out += textOf(c); }, [] { return 0; });
  v(bytesOf(s));
  return out;
}

}  // namespace zarn::realize::testing
