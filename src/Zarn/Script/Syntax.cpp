#include "src/Zarn/Script/Syntax.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {

namespace syntax_detail {
namespace {

constexpr std::size_t kChunkBytes = std::size_t(1) << 16;

// A chunk starts with this header and is aligned to its size, so a block finds its chunk by
// its address. `refs` starts at a bias far above any number of blocks; the carving thread
// counts what it carves without touching `refs`, and when it lets the chunk go it takes away
// the bias less that count, which leaves the number of blocks still alive. Each freed block
// takes away one, so whoever brings it to zero frees the chunk, and nothing does while the
// chunk is still being carved.
struct alignas(kNodeBlockAlign) ChunkHeader {
  std::atomic<std::uint64_t> refs;
};
constexpr std::uint64_t kCarvingBias = std::uint64_t(1) << 62;

void releaseChunk(ChunkHeader* chunk, std::uint64_t count) noexcept {
  if (chunk->refs.fetch_sub(count, std::memory_order_acq_rel) == count) {
    chunk->~ChunkHeader();
    std::free(chunk);
  }
}

// A chunk's memory, aligned to its size. The program's allocator hands out blocks of exactly a
// chunk's size back to back at that alignment, so a plain allocation is tried first: asked for
// the alignment, it takes a block of twice the size and uses half, which costs only address
// space in small pages but is resident in full where the heap is in huge pages. Where the
// plain block is not aligned (another allocator), it goes back and the aligned one is taken.
void* allocateChunk() {
  void* memory = std::malloc(kChunkBytes);
  if (memory && (reinterpret_cast<std::uintptr_t>(memory) & (kChunkBytes - 1)) == 0) return memory;
  std::free(memory);
  return std::aligned_alloc(kChunkBytes, kChunkBytes);
}

struct Carver {
  ChunkHeader* chunk = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  std::uint64_t carved = 0;
  int scopes = 0;

  void letGo() noexcept {
    if (!chunk) return;
    releaseChunk(chunk, kCarvingBias - carved);
    chunk = nullptr;
    next = end = nullptr;
    carved = 0;
  }
  void startChunk() {
    void* memory = allocateChunk();
    if (!memory) throw std::bad_alloc();
    chunk = new (memory) ChunkHeader{kCarvingBias};
    next = static_cast<char*>(memory) + sizeof(ChunkHeader);
    end = static_cast<char*>(memory) + kChunkBytes;
  }
  ~Carver() { letGo(); }
};
thread_local Carver carver;

}  // namespace

void* allocateNodeBlock(std::size_t bytes) {
  bytes = (bytes + kNodeBlockAlign - 1) & ~(kNodeBlockAlign - 1);
  if (bytes > kChunkBytes - sizeof(ChunkHeader)) throw std::bad_alloc();
  Carver& c = carver;
  if (static_cast<std::size_t>(c.end - c.next) < bytes) {
    c.letGo();
    c.startChunk();
  }
  void* block = c.next;
  c.next += bytes;
  ++c.carved;
  return block;
}

void freeNodeBlock(void* block) noexcept {
  auto* chunk = reinterpret_cast<ChunkHeader*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1));
  releaseChunk(chunk, 1);
}

bool poolingNodes() noexcept { return carver.scopes > 0; }

}  // namespace syntax_detail

NodePoolScope::NodePoolScope() { ++syntax_detail::carver.scopes; }
// The chunk in use stays with the thread for its next scope: a run that parses many small
// scripts (each imported file) fills chunks instead of holding one nearly empty chunk per script.
NodePoolScope::~NodePoolScope() { --syntax_detail::carver.scopes; }

bool sourceNameLess(const SourceName& a, const SourceName& b) { return a < b; }

Atom textAtom(std::u32string_view chars) { return Atom{Atom::S{encodeUtf8(chars)}}; }
Atom intAtom(std::int64_t value) { return Atom{Atom::I{value}}; }

std::string unknownBuiltinMessage(const std::string& name) {
  std::string format = kUnknownBuiltinFormat;
  std::size_t at = format.find("%s");
  return format.substr(0, at) + name + format.substr(at + 2);
}

void showsBool(std::string& out, bool b) { out += b ? "True" : "False"; }

const ShowDict<BuiltinDef>& builtinDefinitionShowDict() {
  static const ShowDict<BuiltinDef> dict =
      showShowingDict<RawString, std::function<Term(const Env&)>>(rawStringShowDict());
  return dict;
}

const ShowDict<SyntaxTree>& syntaxTreeDict() {
  static const ShowDict<SyntaxTree> dict = syntaxTreeShowDict(builtinDefinitionShowDict());
  return dict;
}

std::string showSyntaxTree(const SyntaxTree& t) { return syntaxTreeDict().show(t); }

}  // namespace zarn::script
