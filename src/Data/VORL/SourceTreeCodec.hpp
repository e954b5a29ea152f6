// The encoding of source trees and the `SourceID` computed over it.
//
// Encoding (one CBOR item, shortest-form headers): a directory is tag 6 and a definite map of
// its entries in the order delivered (name as a byte string, then the entry's tree); a file is
// tag 7, an array of 2, the permission as a boolean (true for `Executable`) and the contents:
// one definite byte string when the length was announced, otherwise an indefinite byte string
// holding one definite chunk per piece; a link is tag 8 and its target as a byte string.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl {

// A sink that hands the encoding of the tree it is walked over to `consumer`, piece by piece,
// while it is driven: every header alone, a name or target together with its header, and
// announced contents in the pieces delivered, unchanged. Failures of the consumer pass through.
class SourceTreeEncoder final : public SourceTreeSink {
public:
  using Consumer = std::function<void(const Bytes&)>;
  explicit SourceTreeEncoder(Consumer consumer) : consumer_(std::move(consumer)) {}

  void beginDir(std::int64_t count) override;
  void entryName(const Bytes& name) override;
  void endDir() override {}
  void beginFile(SourcePerm perm, std::optional<std::int64_t> length) override;
  void fileChunk(const Bytes& piece) override;
  void endFile() override;
  void symLink(const Bytes& target) override;

private:
  void header(std::uint8_t major, std::uint64_t arg);
  void byteString(const Bytes& b);

  Consumer consumer_;
  std::vector<bool> announced_;  // per open file: was its length announced (at most one)
};

// The encoding of the tree that `walk` describes, whole (for tests and small trees).
std::string encodeSourceTree(const std::function<void(SourceTreeSink&)>& walk);

// The `SourceID` of the tree that `walk` describes: the digest of its encoding, computed while
// the walk runs, with nothing of the encoding kept.
SourceID sourceIdOf(const std::function<void(SourceTreeSink&)>& walk);

}  // namespace zarn::vorl
