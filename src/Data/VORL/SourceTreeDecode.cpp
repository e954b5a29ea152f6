// The source tree decoder.
#include "src/Data/VORL/SourceTreeDecode.hpp"

#include <cstdio>
#include <memory>
#include <set>

#include "codec/CborDecode.hpp"
#include "codec/CborDecodeString.hpp"
#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/InstancesBool.hpp"

namespace zarn::vorl {

std::string sourceTreeTagMessage(std::int64_t tag) {
  return "Invalid source tree tag " + std::to_string(tag) + " (expected 6, 7 or 8)";
}

// The longest result needs 51 of the 80 bytes: 30 characters up to the number, 20 for the lowest
// 64-bit value with its sign, and the terminating zero.
std::string fileArraySizeMessage(std::int64_t count) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Expected array of size %d, got %lld", 2, static_cast<long long>(count));
  return buf;
}

namespace {

using NoValue = codec::Unit;
// What a parser answers when stepped on a chunk (named after GetT's own step type).
using PStep = decltype(std::declval<const codec::GetT<NoValue>&>().step(std::declval<const Bytes&>(),
                                                                    std::declval<std::size_t&>()));
constexpr const char* kIndefiniteArrayMessage = "Expected definite-length array, got indefinite-length instead";

// Declared ahead because the grammar is recursive: treeStep builds AfterTag, which leads through
// DirBody and EntryItem back to TreeP, whose step calls treeStep again. Returning the plain PStep
// also keeps the parser types from nesting without end.
PStep treeStep(SourceTreeSink* sink, const Bytes& c, std::size_t& pos);

// One whole tree, counted as one level of nesting.
struct TreeP {
  using value_type = NoValue;
  SourceTreeSink* sink;
  PStep step(const Bytes& c, std::size_t& pos) const { return treeStep(sink, c, pos); }
};

// ----- Directories: the names seen so far in each open directory refuse a repeated name.
using SeenNames = std::shared_ptr<std::set<std::string, std::less<>>>;

// Parses one map entry: the name, then the tree under it. The names are held through a shared
// pointer, so that copies of the item and the callbacks made from it consult the same set.
struct EntryItem {
  SourceTreeSink* sink;
  SeenNames seen;
  auto operator()(NoValue) const {
    auto name = codec::getCborStrictByteString([seen = seen](Bytes n) {
      return [seen, n]() -> std::optional<Bytes> {
        // The set keeps its own copy of the name. A name already present gives no value, which the
        // next stage turns into a failure before it calls entryName; when 41 61 occurs twice in
        // one map, the second is stopped here.
        if (!seen->emplace(n.view()).second) return std::nullopt;
        return n;
      };
    });
    return codec::thenFinish<NoValue>(std::move(name), [sink = sink](std::optional<Bytes> n, const Bytes& c,
                                                                 std::size_t& pos) -> PStep {
      if (!n) return PStep::fail(std::string(kDuplicateEntryMessage));
      sink->entryName(*n);
      return codec::nestedGetT(TreeP{sink}).step(c, pos);
    });
  }
};

struct EndDir {
  SourceTreeSink* sink;
  PStep operator()(NoValue, const Bytes&, std::size_t&) const {
    sink->endDir();
    return PStep::done(NoValue{});
  }
};

// Both checks precede beginDir, so a map refused for its header causes no event. Each directory
// starts with a new set, so a name may recur in a subdirectory or a sibling. For c6 a0 the count
// is 0 and beginDir(0) is followed directly by endDir.
struct DirBody {
  SourceTreeSink* sink;
  PStep operator()(std::optional<std::int64_t> count, const Bytes& c, std::size_t& pos) const {
    if (!count) return PStep::fail(codec::kIndefiniteMapMessage);
    if (*count < 0) return PStep::fail(codec::negativeItemCountMessage(*count));
    sink->beginDir(*count);
    auto items = codec::getCborItems(*count, NoValue{}, EntryItem{sink, std::make_shared<std::set<std::string, std::less<>>>()});
    return codec::thenFinish<NoValue>(std::move(items), EndDir{sink}).step(c, pos);
  }
};

// ----- Files
struct Piece {
  // Hands on announced contents as takeBytesFold delivers them, so piece sizes may follow the
  // division of the input. An empty piece causes no event.
  SourceTreeSink* sink;
  auto operator()(NoValue, const Bytes& piece) const {
    return [sink = sink, piece]() {
      if (!piece.empty()) sink->fileChunk(piece);
      return NoValue{};
    };
  }
};

// One definite chunk of unannounced contents, handed on whole.
struct ChunkItem {
  SourceTreeSink* sink;
  auto operator()(NoValue) const {
    return codec::thenFinish<NoValue>(codec::expectHeader(2), [sink = sink](std::optional<std::int64_t> n, const Bytes& c,
                                                                       std::size_t& pos) -> PStep {
      if (!n) return PStep::fail(codec::kIndefiniteChunkMessage);
      if (*n < 0) return PStep::fail(codec::kNegativeLengthMessage);
      // The continuation runs once all n bytes are there, so a chunk cut by the end of an input
      // piece still reaches the sink undivided.
      return codec::thenFinish<NoValue>(codec::liftCerealGet(codec::getBytes(*n)),
                                     [sink](Bytes whole, const Bytes&, std::size_t&) {
                                       if (!whole.empty()) sink->fileChunk(whole);
                                       return PStep::done(NoValue{});
                                     })
          .step(c, pos);
    });
  }
};

struct EndFile {
  SourceTreeSink* sink;
  PStep operator()(NoValue, const Bytes&, std::size_t&) const {
    sink->endFile();
    return PStep::done(NoValue{});
  }
};

// Reads the contents in one of two ways, depending on whether the byte string header carries a
// length. EndFile runs after the last byte or the closing break, so input that stops earlier
// leaves the sink with a file begun but not ended.
struct Contents {
  SourceTreeSink* sink;
  SourcePerm perm;
  PStep operator()(std::optional<std::int64_t> length, const Bytes& c, std::size_t& pos) const {
    if (length) {
      if (*length < 0) return PStep::fail(codec::kNegativeLengthMessage);
      sink->beginFile(perm, *length);
      return codec::thenFinish<NoValue>(codec::takeBytesFold(Piece{sink}, *length, NoValue{}), EndFile{sink}).step(c, pos);
    }
    sink->beginFile(perm, std::nullopt);
    return codec::thenFinish<NoValue>(codec::getCborItems(std::nullopt, NoValue{}, ChunkItem{sink}), EndFile{sink})
        .step(c, pos);
  }
};

struct FileBody {
  SourceTreeSink* sink;
  PStep operator()(std::optional<std::int64_t> count, const Bytes& c, std::size_t& pos) const {
    if (!count) return PStep::fail(kIndefiniteArrayMessage);
    // Checked before either element is read: c7 83 f4 40 40 fails on the count 3, and the sink
    // hears nothing of the file.
    if (*count != 2) return PStep::fail(fileArraySizeMessage(*count));
    auto perm = codec::getCborBool([](bool exec) { return [exec] { return exec; }; });
    return codec::thenFinish<NoValue>(std::move(perm), [sink = sink](bool exec, const Bytes& c2, std::size_t& pos2) {
             return codec::thenFinish<NoValue>(codec::expectHeader(2),
                                            Contents{sink, exec ? SourcePerm::Executable : SourcePerm::Data})
                 .step(c2, pos2);
           })
        .step(c, pos);
  }
};

// Selects the body by tag and demands the matching major type: 5 (map) for a directory, 4 (array)
// for a file. A link needs no further stage, since its target arrives whole and is passed on at
// once.
struct AfterTag {
  SourceTreeSink* sink;
  PStep operator()(std::int64_t tag, const Bytes& c, std::size_t& pos) const {
    switch (tag) {
      case 6: return codec::thenFinish<NoValue>(codec::expectHeader(5), DirBody{sink}).step(c, pos);
      case 7: return codec::thenFinish<NoValue>(codec::expectHeader(4), FileBody{sink}).step(c, pos);
      case 8: {
        auto target = codec::getCborStrictByteString([sink = sink](Bytes t) {
          return [sink, t] {
            sink->symLink(t);
            return NoValue{};
          };
        });
        return target.step(c, pos);
      }
      default: return PStep::fail(sourceTreeTagMessage(tag));
    }
  }
};

PStep treeStep(SourceTreeSink* sink, const Bytes& c, std::size_t& pos) {
  return codec::thenFinish<NoValue>(codec::getTagHeader(), AfterTag{sink}).step(c, pos);
}

}  // namespace

// The parser keeps a pointer to the sink, so the sink must outlive it, including the time it waits
// for more input.
codec::GetT<codec::Unit> sourceTreeDecoder(SourceTreeSink& sink) {
  return codec::GetT<NoValue>(codec::nestedGetT(TreeP{&sink}));
}

}  // namespace zarn::vorl
