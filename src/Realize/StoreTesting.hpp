// Test support for the store: temporary directories, the stand-in store program, and a value
// type of byte strings for the store's areas.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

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

// The names in a directory, sorted; none when it does not exist.
inline std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(d)) return names;
  for (auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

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

// The value of the test areas is a byte string, encoded as one CBOR byte string whose payload is
// handed on in pieces of at most 1000 bytes.
inline auto blobDecoder() {
  return codec::getCborStrictByteString([](codec::Bytes b) { return [b] { return b; }; });
}
inline ValueWriter blobWriter(codec::Bytes b) {
  return [b](const ChunkWriter& sink) {
    sink(codec::cborHeaderChunk(2, static_cast<std::int64_t>(b.size())));
    for (std::size_t i = 0; i < b.size(); i += 1000) sink(b.slice(i, 1000));
  };
}

inline codec::Bytes bytesOf(const std::string& s) { return codec::Bytes::copy(s); }
inline std::string textOf(const codec::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// The encoding of a blob as the codec writes it.
inline std::string encodingOf(const std::string& s) {
  std::string out;
  blobWriter(bytesOf(s))([&](const codec::Bytes& c) { out += textOf(c); });
  return out;
}

}  // namespace zarn::realize::testing
