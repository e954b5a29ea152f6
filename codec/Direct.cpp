#include "codec/Direct.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "codec/CborDecode.hpp"
#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/InstancesBool.hpp"
#include "codec/Text.hpp"

namespace zarn::codec::direct {

// The parts of the decoder's state. They have a named namespace, not an anonymous one, because
// the decoder (Machine) and its resumption (Resume) that hold them have external linkage: a
// class with external linkage whose fields use an anonymous namespace draws a warning wherever
// the source is compiled inside another unit (a unity group).
namespace machine {

// An open container: a constructor whose fields are being read, a list or a map.
struct Frame {
  const Desc* desc;
  void* obj;                   // the owner of the fields, the list or the map
  const CtorDesc* ctor;        // Generic
  std::int64_t remaining;      // List and Map: items left, -1 up to the break byte
  std::uint32_t index;         // Generic: the field being read; Map: 0 key, 1 value
};

// The open containers, innermost last. The first levels lie in place, so that a value of usual
// depth is read without allocating for them; deeper values move them to the heap, doubling.
class FrameStack {
public:
  FrameStack() noexcept : data_(small_) {}
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  // Takes over the frames of o, which is left empty.
  FrameStack(FrameStack&& o) noexcept : size_(o.size_), cap_(o.cap_), big_(std::move(o.big_)) {
    if (big_) {
      data_ = big_.get();
    } else {
      data_ = small_;
      std::copy(o.small_, o.small_ + size_, small_);
    }
    o.data_ = o.small_;
    o.size_ = 0;
    o.cap_ = kSmall;
  }
  FrameStack& operator=(FrameStack&&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Frame& back() { return data_[size_ - 1]; }
  Frame& emplace_back() {
    if (size_ == cap_) grow();
    data_[size_] = Frame{};
    return data_[size_++];
  }
  void pop_back() { --size_; }

private:
  static constexpr std::size_t kSmall = 16;
  [[gnu::noinline]] void grow() {
    auto bigger = std::make_unique<Frame[]>(cap_ * 2);
    std::copy(data_, data_ + size_, bigger.get());
    big_ = std::move(bigger);
    data_ = big_.get();
    cap_ *= 2;
  }
  Frame* data_;
  std::size_t size_ = 0;
  std::size_t cap_ = kSmall;
  std::unique_ptr<Frame[]> big_;
  Frame small_[kSmall];
};

// What the machine waits for.
enum class Stage : std::uint8_t {
  Item,       // the start of the item (desc_, target_)
  Header,     // the rest of a header, then `after_`
  Payload,    // the rest of a string payload
  Bool,       // the one byte of a boolean
  Break,      // the break byte or the next element of an indefinite list
};

// What a header that has been read is for.
enum class After : std::uint8_t { Int, Word8, String, Tag, Fields, List, Map };

enum class Status : std::uint8_t { Finished, NeedMore, Failed };

// The 1-, 2-, 4- or 8-byte big-endian argument of a header whose auxiliary value is 24 to 27.
inline std::uint64_t bigEndianArgument(const std::uint8_t* p, unsigned aux) {
  switch (aux) {
    case 24: return p[0];
    case 25: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return __builtin_bswap16(v);
    }
    case 26: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
  }
}

}  // namespace machine

using namespace machine;

class Machine {
public:
  explicit Machine(const Desc& d) : rootDesc_(&d), root_(d.create()), desc_(&d), target_(root_) {}
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  Machine& operator=(Machine&&) = delete;
  // Takes over the state of a machine that stopped for more input (o keeps no value): a decode
  // that ends within its first chunk runs on the stack, and only one that stops moves to the
  // heap. The key slot is the one pointer into the machine itself, and follows it.
  Machine(Machine&& o) noexcept
      : rootDesc_(o.rootDesc_), root_(std::exchange(o.root_, nullptr)), stack_(std::move(o.stack_)),
        desc_(o.desc_), target_(o.target_), stage_(o.stage_), after_(o.after_), expect_(o.expect_),
        hdrMajor_(o.hdrMajor_), hdrNeed_(o.hdrNeed_), hdrArg_(o.hdrArg_), hdrAbsent_(o.hdrAbsent_),
        payloadLeft_(o.payloadLeft_), pieces_(std::move(o.pieces_)), keyText_(std::move(o.keyText_)),
        ctorIndex_(o.ctorIndex_), outerDepth_(o.outerDepth_), message_(std::move(o.message_)) {
    std::memcpy(keyRaw_, o.keyRaw_, sizeof keyRaw_);
    if (target_ == &o.keyText_) target_ = &keyText_;
    else if (target_ == o.keyRaw_) target_ = keyRaw_;
  }
  ~Machine() {
    if (root_) rootDesc_->destroy(root_);
  }

  // Runs on c from pos; `resumed` when this state was left by an earlier chunk.
  Status run(const Bytes& c, std::size_t& pos, bool resumed);

  void* release() { return std::exchange(root_, nullptr); }
  std::string& message() { return message_; }

private:
  static constexpr int kAnyIntMajor = -1;

  Status fail(std::string m) {
    message_ = std::move(m);
    return Status::Failed;
  }
  // Begins reading a header whose major type must be `expect` (or 0 or 1 for kAnyIntMajor).
  void beginHeader(int expect, After after) {
    expect_ = expect;
    after_ = after;
    hdrNeed_ = 0xFF;  // the initial byte is still due
    stage_ = Stage::Header;
  }
  Status readHeader(const Bytes& c, std::size_t& pos);
  Status afterHeader(const Bytes& c, std::size_t& pos);
  Status startItem(const Bytes& c, std::size_t& pos);
  bool wholeHeader(const Bytes& c, std::size_t& pos, int expect);
  Status intsDone(const Bytes& c, std::size_t& pos);
  // The integer of an Int header that has been read (major type 0 or 1, below 2^63).
  std::int64_t intValue() const {
    auto arg = static_cast<std::int64_t>(hdrArg_);
    return hdrMajor_ == 0 ? arg : -1 - arg;
  }
  // Reads the header of the current item: at once when it lies whole in the chunk, else byte by
  // byte from the header stage.
  Status header(const Bytes& c, std::size_t& pos, int expect, After after) {
    after_ = after;
    if (wholeHeader(c, pos, expect)) return afterHeader(c, pos);
    beginHeader(expect, after);
    return Status::NeedMore;
  }
  Status startFields(std::uint32_t ctor, const Bytes& c, std::size_t& pos);
  Status openFields(const Bytes& c, std::size_t& pos);
  Status deliverPayload(Bytes payload);
  Status deliverText(const std::uint8_t* p, std::size_t n);
  // The item just read is complete: moves on to the next one, or finishes.
  Status itemDone();
  void beginChild(const Desc* d, void* target) {
    desc_ = d;
    target_ = target;
    stage_ = Stage::Item;
  }
  // An empty slot for the key of a map entry. A key is a leaf, read while no item is open below
  // its map, and moved into the map before the entry's value is read: one slot serves every map.
  void* keySlot(const Desc& map) {
    if (map.element->op != Op::Text) return keyRaw_;
    keyText_.clear();
    return &keyText_;
  }
  bool nestingTooDeep(std::size_t level) const { return level > 0 && outerDepth_ + level > kMaxDepth; }
  static constexpr std::size_t kMaxDepth = static_cast<std::size_t>(kMaxNestingDepth);

  const Desc* rootDesc_;
  void* root_;
  FrameStack stack_;
  const Desc* desc_;  // the item being read
  void* target_;
  Stage stage_ = Stage::Item;
  After after_ = After::Int;
  int expect_ = 0;
  std::uint8_t hdrMajor_ = 0;
  std::uint8_t hdrNeed_ = 0;  // argument bytes still due; 0xFF before the initial byte
  std::uint64_t hdrArg_ = 0;
  bool hdrAbsent_ = false;
  std::int64_t payloadLeft_ = 0;
  std::vector<Bytes> pieces_;  // a payload that straddles chunks
  std::string keyText_;        // the key being read, for Text keys
  alignas(16) unsigned char keyRaw_[16];  // the key being read, for Word8 keys
  std::uint32_t ctorIndex_ = 0;
  std::size_t outerDepth_ = 0;  // the nesting of the parsers around this one, for this run
  std::string message_;
};

Status Machine::readHeader(const Bytes& c, std::size_t& pos) {
  if (hdrNeed_ == 0xFF) {
    if (pos == c.size()) return Status::NeedMore;
    std::uint8_t b = c[pos++];
    auto major = static_cast<std::uint8_t>(b >> 5);
    // The major type is checked before the auxiliary value is looked at.
    if (expect_ == kAnyIntMajor) {
      if (major > 1) return fail(intMajorTypeMessage(major));
    } else if (major != expect_) {
      return fail(invalidMajorTypeMessage(expect_, major));
    }
    hdrMajor_ = major;
    unsigned aux = b & 0x1Fu;
    hdrArg_ = 0;
    hdrAbsent_ = false;
    if (aux < 24) {
      hdrArg_ = aux;
      hdrNeed_ = 0;
    } else if (aux == 31) {
      hdrAbsent_ = true;
      hdrNeed_ = 0;
    } else if (aux > 27) {
      return fail(invalidAuxiliaryMessage(static_cast<int>(aux)));
    } else {
      hdrNeed_ = static_cast<std::uint8_t>(1u << (aux - 24));
    }
  }
  if (hdrNeed_ > 0 && c.size() - pos >= hdrNeed_) {
    // The whole argument is in this chunk.
    const std::uint8_t* p = c.data() + pos;
    std::uint64_t arg = hdrArg_;
    for (unsigned i = 0; i < hdrNeed_; ++i) arg = (arg << 8) | p[i];
    pos += hdrNeed_;
    hdrArg_ = arg;
    hdrNeed_ = 0;
  }
  while (hdrNeed_ > 0) {
    if (pos == c.size()) return Status::NeedMore;
    hdrArg_ = (hdrArg_ << 8) | c[pos++];
    --hdrNeed_;
  }
  return Status::Finished;
}

// A header of major type `expect` that lies whole in the chunk and has a well-formed argument is
// read at once, and pos moves past it; anything else leaves pos alone for the byte-wise reader,
// which gives the same answers and all the failures.
[[gnu::always_inline]] inline bool Machine::wholeHeader(const Bytes& c, std::size_t& pos, int expect) {
  std::size_t avail = c.size() - pos;
  if (avail == 0) return false;
  const std::uint8_t* p = c.data() + pos;
  std::uint8_t b = p[0];
  auto major = static_cast<std::uint8_t>(b >> 5);
  if (expect == kAnyIntMajor ? major > 1 : major != expect) return false;
  unsigned aux = b & 0x1Fu;
  std::uint64_t arg = aux;
  std::size_t len = 1;
  if (aux >= 24) {
    if (aux == 31) {
      arg = 0;
    } else if (aux <= 27) {
      len += std::size_t{1} << (aux - 24);
      if (avail < len) return false;
      arg = bigEndianArgument(p + 1, aux);
    } else {
      return false;
    }
  }
  hdrMajor_ = major;
  hdrArg_ = arg;
  hdrAbsent_ = aux == 31;
  hdrNeed_ = 0;
  pos += len;
  return true;
}

// An integer has been read. When it is an element of a list, the elements after it that lie whole
// in the chunk are read in one loop, as the item-by-item path would read them; the first one that
// does not (the end of the list, the end of the chunk, anything to refuse) is left to that path.
// The loop keeps its state in locals and appends a batch at a time.
Status Machine::intsDone(const Bytes& c, std::size_t& pos) {
  if (!stack_.empty() && stack_.back().desc->op == Op::List && stack_.back().desc->appendInts) {
    Frame& fr = stack_.back();
    constexpr std::size_t kBatch = 64;
    std::int64_t batch[kBatch];
    std::size_t n = 0;
    const std::uint8_t* d = c.data();
    const std::size_t size = c.size();
    std::size_t p = pos;
    std::int64_t remaining = fr.remaining;
    while (remaining != 0 && p < size) {
      std::uint8_t b = d[p];
      unsigned major = b >> 5;
      if (major > 1) break;  // the break byte too
      unsigned aux = b & 0x1Fu;
      std::uint64_t arg = aux;
      std::size_t len = 1;
      if (aux >= 24) {
        if (aux > 27) break;  // indefinite or reserved: refused by the item path
        len += std::size_t{1} << (aux - 24);
        if (size - p < len) break;
        arg = bigEndianArgument(d + p + 1, aux);
        if (static_cast<std::int64_t>(arg) < 0) break;  // out of range
      }
      auto v = static_cast<std::int64_t>(arg);
      batch[n++] = major == 0 ? v : -1 - v;
      p += len;
      if (remaining > 0) --remaining;
      if (n == kBatch) {
        fr.desc->appendInts(fr.obj, batch, n);
        n = 0;
      }
    }
    if (n > 0) fr.desc->appendInts(fr.obj, batch, n);
    pos = p;
    fr.remaining = remaining;
  }
  return itemDone();
}

// Returns NeedMore with the stage set when the item waits for more than this call read.
Status Machine::startItem(const Bytes& c, std::size_t& pos) {
  if (nestingTooDeep(stack_.size())) return fail(kNestingTooDeepMessage);
  switch (desc_->op) {
    case Op::Int: {
      after_ = After::Int;
      if (!wholeHeader(c, pos, kAnyIntMajor)) {
        beginHeader(kAnyIntMajor, After::Int);
        return Status::NeedMore;
      }
      if (hdrAbsent_ || static_cast<std::int64_t>(hdrArg_) < 0) return afterHeader(c, pos);
      *static_cast<std::int64_t*>(target_) = intValue();
      return intsDone(c, pos);
    }
    case Op::Bool: {
      if (pos < c.size() && (c[pos] == 0xf4 || c[pos] == 0xf5)) {
        desc_->setBool(target_, c[pos++] == 0xf5);
        return itemDone();
      }
      stage_ = Stage::Bool;
      return Status::NeedMore;
    }
    case Op::Word8: return header(c, pos, 0, After::Word8);
    case Op::Text: {
      // A text of under 24 bytes that lies whole in the chunk, the common case, is read at once.
      if (pos < c.size()) {
        std::size_t n = static_cast<std::size_t>(c[pos]) - 0x60u;  // wraps for bytes below 0x60
        if (n < 24 && c.size() - pos > n) {
          pos += 1 + n;
          return deliverText(c.data() + pos - n, n);
        }
      }
      return header(c, pos, 3, After::String);
    }
    case Op::Bytes: return header(c, pos, 2, After::String);
    case Op::Generic:
      if (desc_->tagged) return header(c, pos, 6, After::Tag);
      ctorIndex_ = 0;
      return openFields(c, pos);
    case Op::List: return header(c, pos, 4, After::List);
    case Op::Map: return header(c, pos, 5, After::Map);
  }
  return Status::NeedMore;
}

// The constructor ctorIndex_ of the current item is known: its field array, then its fields.
Status Machine::openFields(const Bytes& c, std::size_t& pos) {
  std::uint32_t f = desc_->ctors[ctorIndex_].fieldCount;
  if (f != 1) return header(c, pos, 4, After::Fields);
  Frame& fr = stack_.emplace_back();
  fr.desc = desc_;
  fr.obj = desc_->select(target_, ctorIndex_);
  fr.ctor = &desc_->ctors[ctorIndex_];
  fr.index = 0;
  fr.remaining = 0;
  beginChild(fr.ctor->fields[0].type, fr.ctor->fields[0].at(fr.obj));
  return Status::NeedMore;
}

Status Machine::afterHeader(const Bytes& c, std::size_t& pos) {
  auto arg = static_cast<std::int64_t>(hdrArg_);  // 2^63 and above arrive negative
  switch (after_) {
    case After::Int: {
      if (hdrAbsent_) return fail(kIndefiniteIntMessage);
      if (arg < 0) return fail(integerRangeMessage("Int", hdrMajor_, hdrArg_));
      *static_cast<std::int64_t*>(target_) = intValue();
      return intsDone(c, pos);
    }
    case After::Word8: {
      if (hdrAbsent_) return fail(kIndefiniteWord8Message);
      if (hdrArg_ > 0xFF) return fail(integerRangeMessage("Word8", 0, hdrArg_));
      if (!desc_->setWord8(target_, static_cast<std::uint8_t>(hdrArg_), message_)) return Status::Failed;
      return itemDone();
    }
    case After::String: {
      if (hdrAbsent_) return fail(kIndefiniteAsSingleChunkMessage);
      if (arg < 0) return fail(kNegativeLengthMessage);
      if (arg > kMaxStrictStringBytes) return fail(stringTooLongMessage(arg));
      std::size_t avail = c.size() - pos;
      if (hdrArg_ <= avail) {
        auto n = static_cast<std::size_t>(arg);
        std::size_t at = pos;
        pos += n;
        // A text is copied out of the chunk; only a byte string keeps a slice of it.
        if (desc_->op == Op::Text) return deliverText(c.data() + at, n);
        return deliverPayload(c.slice(at, n));
      }
      pieces_.clear();
      payloadLeft_ = arg;
      stage_ = Stage::Payload;
      return Status::NeedMore;
    }
    case After::Tag: {
      if (hdrAbsent_) return fail(kAbsentTagArgumentMessage);
      auto n = static_cast<std::int64_t>(desc_->ctorCount);
      std::int64_t index = desc_->tagDecode(arg);
      // A tag must name a constructor and be the tag written for it.
      if (n > 0 && (index < 0 || index >= n || desc_->tagEncode(index) != arg))
        return fail(constructorTagMessage(arg, n));
      if (n == 0) return fail(kVoidTypeMessage);
      ctorIndex_ = static_cast<std::uint32_t>(index);
      return openFields(c, pos);
    }
    case After::Fields: {
      auto f = static_cast<std::int64_t>(desc_->ctors[ctorIndex_].fieldCount);
      if (hdrAbsent_) return fail(kIndefiniteFieldArrayMessage);
      if (arg != f) return fail(fieldArraySizeMessage(f, arg));
      void* owner = desc_->select(target_, ctorIndex_);
      if (f == 0) return itemDone();
      Frame& fr = stack_.emplace_back();
      fr.desc = desc_;
      fr.obj = owner;
      fr.ctor = &desc_->ctors[ctorIndex_];
      fr.index = 0;
      fr.remaining = 0;
      beginChild(fr.ctor->fields[0].type, fr.ctor->fields[0].at(owner));
      return Status::NeedMore;
    }
    case After::List:
    case After::Map: {
      bool map = after_ == After::Map;
      if (hdrAbsent_ && map) return fail(kIndefiniteMapMessage);
      if (!hdrAbsent_ && arg < 0) return fail(negativeItemCountMessage(arg));
      if (!hdrAbsent_ && arg == 0) return itemDone();
      Frame& fr = stack_.emplace_back();
      fr.desc = desc_;
      fr.obj = target_;
      fr.ctor = nullptr;
      fr.index = 0;
      fr.remaining = hdrAbsent_ ? -1 : arg;
      if (map) {
        fr.remaining = arg - 1;
        beginChild(fr.desc->element, keySlot(*fr.desc));
      } else if (hdrAbsent_) {
        stage_ = Stage::Break;
      } else {
        fr.remaining = arg - 1;
        beginChild(fr.desc->element, fr.desc->append(fr.obj));
      }
      return Status::NeedMore;
    }
  }
  return Status::NeedMore;
}

Status Machine::deliverText(const std::uint8_t* p, std::size_t n) {
  Utf8Scan scan = scanUtf8(p, n);
  if (scan.status != Utf8Scan::Ok) return fail(invalidUtf8Message(static_cast<std::int64_t>(scan.offset)));
  static_cast<std::string*>(target_)->assign(reinterpret_cast<const char*>(p), n);
  return itemDone();
}

Status Machine::deliverPayload(Bytes payload) {
  if (desc_->op == Op::Text) return deliverText(payload.data(), payload.size());
  if (!desc_->setBytes(target_, std::move(payload), message_)) return Status::Failed;
  return itemDone();
}

Status Machine::itemDone() {
  for (;;) {
    if (stack_.empty()) return Status::Finished;
    Frame& fr = stack_.back();
    switch (fr.desc->op) {
      case Op::Generic:
        if (++fr.index < fr.ctor->fieldCount) {
          const FieldDesc& f = fr.ctor->fields[fr.index];
          beginChild(f.type, f.at(fr.obj));
          return Status::NeedMore;
        }
        break;
      case Op::List:
        if (fr.remaining < 0) {
          stage_ = Stage::Break;
          return Status::NeedMore;
        }
        if (fr.remaining > 0) {
          --fr.remaining;
          beginChild(fr.desc->element, fr.desc->append(fr.obj));
          return Status::NeedMore;
        }
        break;
      case Op::Map:
        if (fr.index == 0) {
          void* key = fr.desc->element->op == Op::Text ? static_cast<void*>(&keyText_) : keyRaw_;
          void* slot = fr.desc->insert(fr.obj, key);
          fr.index = 1;
          beginChild(fr.desc->value, slot);
          return Status::NeedMore;
        }
        if (fr.remaining > 0) {
          --fr.remaining;
          fr.index = 0;
          beginChild(fr.desc->element, keySlot(*fr.desc));
          return Status::NeedMore;
        }
        break;
      default: break;
    }
    stack_.pop_back();
  }
}

Status Machine::run(const Bytes& c, std::size_t& pos, bool resumed) {
  outerDepth_ = static_cast<std::size_t>(codec::detail::nestingDepth);
  if (resumed) {
    // A resumed parser enters every open item again, and each checks the nesting limit anew.
    std::size_t deepest = stack_.size() - (stage_ == Stage::Break ? 1 : 0);
    if (nestingTooDeep(deepest)) return fail(kNestingTooDeepMessage);
  }
  for (;;) {
    Status s = Status::NeedMore;
    switch (stage_) {
      case Stage::Item:
        s = startItem(c, pos);
        if (s != Status::NeedMore) return s;
        if (stage_ != Stage::Header) continue;
        [[fallthrough]];
      case Stage::Header:
        s = readHeader(c, pos);
        if (s != Status::Finished) return s;
        s = afterHeader(c, pos);
        break;
      case Stage::Payload: {
        std::size_t avail = c.size() - pos;
        if (static_cast<std::uint64_t>(payloadLeft_) > avail) {
          // Reads that landed one after the other in one receive buffer are kept as one piece,
          // so a payload trickled in byte by byte holds no more than its own bytes.
          if (avail > 0) {
            Bytes piece = c.slice(pos, avail);
            if (pieces_.empty() || !pieces_.back().extendWith(piece)) pieces_.push_back(std::move(piece));
          }
          payloadLeft_ -= static_cast<std::int64_t>(avail);
          pos = c.size();
          return Status::NeedMore;
        }
        auto n = static_cast<std::size_t>(payloadLeft_);
        Bytes last = c.slice(pos, n);
        pos += n;
        std::vector<std::uint8_t> joined;
        std::size_t total = n;
        for (const Bytes& b : pieces_) total += b.size();
        joined.reserve(total);
        for (const Bytes& b : pieces_) joined.insert(joined.end(), b.begin(), b.end());
        joined.insert(joined.end(), last.begin(), last.end());
        pieces_.clear();
        s = deliverPayload(Bytes::adopt(std::move(joined)));
        break;
      }
      case Stage::Bool: {
        if (pos == c.size()) return Status::NeedMore;
        std::uint8_t b = c[pos++];
        if (b != 0xf4 && b != 0xf5) return fail(kInvalidBoolMessage);
        desc_->setBool(target_, b == 0xf5);
        s = itemDone();
        break;
      }
      case Stage::Break: {
        if (pos == c.size()) return Status::NeedMore;
        Frame& fr = stack_.back();
        if (c[pos] == 0xFF) {
          ++pos;
          stack_.pop_back();
          s = itemDone();
        } else {
          beginChild(fr.desc->element, fr.desc->append(fr.obj));
          continue;
        }
        break;
      }
    }
    if (s != Status::NeedMore) return s;
  }
}

// ---- Resumption ------------------------------------------------------------------------------

class Resume {
public:
  Resume(const Desc& d, std::unique_ptr<Machine> m, std::shared_ptr<const PieceList> seen)
      : desc(&d), machine(std::move(m)), history(std::move(seen)) {}
  const Desc* desc;
  std::atomic<bool> taken{false};
  std::unique_ptr<Machine> machine;            // the state, for the first run only
  std::shared_ptr<const PieceList> history;    // the chunks seen so far, newest first
};

namespace {

// The run's answer. A machine that stopped for more input is kept in the state to resume from:
// `owned` when it is already on the heap, else moved there.
Run answer(Status s, Machine& m, std::unique_ptr<Machine>* owned, const Desc& d, const Bytes& c,
           std::size_t start, const std::shared_ptr<const PieceList>& seen) {
  Run r;
  if (s == Status::Finished) {
    r.kind = Run::Finished;
    r.value = m.release();
  } else if (s == Status::NeedMore) {
    r.kind = Run::NeedMore;
    std::unique_ptr<Machine> kept = owned ? std::move(*owned) : std::make_unique<Machine>(std::move(m));
    r.next = std::make_shared<Resume>(d, std::move(kept), detail::withPiece(seen, c.drop(start)));
  } else {
    r.kind = Run::Failed;
    r.message = std::move(m.message());
  }
  return r;
}

}  // namespace

Run startDecode(const Desc& d, const Bytes& c, std::size_t& pos) {
  Machine m(d);
  std::size_t start = pos;
  Status s = m.run(c, pos, false);
  return answer(s, m, nullptr, d, c, start, nullptr);
}

Run resumeDecode(const std::shared_ptr<Resume>& r, const Bytes& c, std::size_t& pos) {
  std::size_t start = pos;
  if (!r->taken.exchange(true)) {
    std::unique_ptr<Machine> m = std::move(r->machine);
    Status s = m->run(c, pos, true);
    return answer(s, *m, &m, *r->desc, c, start, r->history);
  }
  // Run before: start again from the chunks this state had seen.
  std::vector<const Bytes*> chunks;
  for (const PieceList* p = r->history.get(); p; p = p->older.get()) chunks.push_back(&p->piece);
  Machine m(*r->desc);
  bool resumed = false;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    std::size_t p = 0;
    m.run(**it, p, resumed);
    resumed = true;
  }
  Status s = m.run(c, pos, true);
  return answer(s, m, nullptr, *r->desc, c, start, r->history);
}

// ---- Encoding ----------------------------------------------------------------------------------

namespace {

class Writer {
public:
  explicit Writer(std::vector<std::size_t>* cuts) : cuts_(cuts) { buf_.reserve(256); }
  void header(std::uint8_t major, std::optional<std::int64_t> arg) {
    std::size_t old = buf_.size();
    buf_.resize(old + cborHeaderSize(arg));
    OutputRange r{buf_.data() + old, buf_.data() + buf_.size()};
    encodeCborHeader(major, arg, r);
  }
  void byte(std::uint8_t b) { buf_.push_back(b); }
  void bytes(std::span<const std::uint8_t> s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  // Ends one chunk of the visitor encoder's layout.
  void cut() {
    if (cuts_) cuts_->push_back(buf_.size());
  }
  std::vector<std::uint8_t>& buffer() { return buf_; }

private:
  std::vector<std::uint8_t> buf_;
  std::vector<std::size_t>* cuts_;
};

void encodeValue(const Desc& d, const void* v, Writer& w);

struct EntryCtx {
  const Desc* map;
  Writer* w;
};
void encodeEntry(void* ctx, const void* k, const void* v) {
  auto* e = static_cast<EntryCtx*>(ctx);
  encodeValue(*e->map->element, k, *e->w);
  encodeValue(*e->map->value, v, *e->w);
}

void encodeValue(const Desc& d, const void* v, Writer& w) {
  switch (d.op) {
    case Op::Int: {
      auto n = *static_cast<const std::int64_t*>(v);
      // ~n is -1 - n without overflow.
      if (n >= 0) w.header(0, n);
      else w.header(1, ~n);
      w.cut();
      return;
    }
    case Op::Bool:
      w.byte(d.getBool(v) ? 0xf5 : 0xf4);
      w.cut();
      return;
    case Op::Word8:
      w.header(0, static_cast<std::int64_t>(d.getWord8(v)));
      w.cut();
      return;
    case Op::Text:
    case Op::Bytes: {
      std::span<const std::uint8_t> s = d.view(v);
      w.header(d.op == Op::Text ? 3 : 2, static_cast<std::int64_t>(s.size()));
      w.bytes(s);
      w.cut();
      return;
    }
    case Op::Generic: {
      const void* owner = nullptr;
      std::uint32_t i = d.which(v, &owner);
      const CtorDesc& ctor = d.ctors[i];
      if (d.tagged) {
        w.header(6, d.tagEncode(i));
        w.cut();
      }
      if (ctor.fieldCount != 1) {
        w.header(4, static_cast<std::int64_t>(ctor.fieldCount));
        w.cut();
      }
      for (std::uint32_t f = 0; f < ctor.fieldCount; ++f)
        encodeValue(*ctor.fields[f].type, ctor.fields[f].cat(owner), w);
      return;
    }
    case Op::List: {
      w.byte(0x9f);
      w.cut();
      std::size_t n = d.size(v);
      for (std::size_t i = 0; i < n; ++i) encodeValue(*d.element, d.at(v, i), w);
      w.byte(0xff);
      w.cut();
      return;
    }
    case Op::Map: {
      w.header(5, static_cast<std::int64_t>(d.size(v)));
      w.cut();
      EntryCtx ctx{&d, &w};
      d.each(v, &ctx, &encodeEntry);
      return;
    }
  }
}

}  // namespace

Bytes encodeBytes(const Desc& d, const void* value) {
  Writer w(nullptr);
  encodeValue(d, value, w);
  return Bytes::adopt(std::move(w.buffer()));
}

std::vector<Bytes> encodeChunks(const Desc& d, const void* value) {
  std::vector<std::size_t> cuts;
  Writer w(&cuts);
  encodeValue(d, value, w);
  Bytes all = Bytes::adopt(std::move(w.buffer()));
  std::vector<Bytes> out;
  out.reserve(cuts.size());
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    out.push_back(all.slice(from, to - from));
    from = to;
  }
  return out;
}

}  // namespace zarn::codec::direct
