// Parser combinators of the script grammar: parse state with source positions, the four outcomes
// of a parser, error messages with their merge rule and text form, and the combinators
// (sequence, choice, try, label, repetition, end of input) the grammar is written with.
//
// A parser is any callable `Reply<T>(ParseState&)`. Productions are plain functions or small
// callable objects; the combinators below are templates, so a composed parser is one inlined
// object and nothing is type-erased per character.
//
// State convention: a parser that ends without consuming input (empty-ok or empty-error) leaves
// the state exactly as it got it; a consumed-ok leaves the state after what it read; after a
// consumed-error the state is unspecified (`tryP` restores it).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/Step.hpp"
#include "src/Zarn/Script/Common_SourcePos.hpp"

namespace zarn::script {

// ORDER: the kinds sort in this order in the text form of an error.
enum class MsgKind : std::uint8_t { SysUnExpect, UnExpect, Expect, Message };

// A message's text. Errors are made at every token boundary and almost all are merged away
// unread, so a message is a small value: a text of static storage, or a character or a literal
// text (of static storage) that is shown only when the text is needed. A computed text (it may
// hold input: a builtin name, a number literal out of range, a text a grammar passes that is
// not static) is held in a block of its own that the copies of the message share, and goes with
// the last of them.
enum class MsgForm : std::uint8_t { Fixed, Char, CharLiteral, Literal, Owned };
namespace parsec_detail {
struct OwnedText {
  mutable std::atomic<std::uint32_t> refs{1};
  std::string text;
};
void releaseOwnedText(const OwnedText* t) noexcept;
}  // namespace parsec_detail
struct ParseMessage {
  MsgKind kind = MsgKind::Message;
  MsgForm form = MsgForm::Fixed;
  // The character (Char, CharLiteral) or the literal's length (Literal).
  std::uint32_t n = 0;
  // The text (Fixed: const char*, NUL-terminated), the literal's characters (Literal) or the
  // shared block (Owned: parsec_detail::OwnedText).
  const void* text = "";

  ParseMessage() = default;
  // `t` must be of static storage.
  ParseMessage(MsgKind k, const char* t) : kind(k), text(t) {}
  ParseMessage(MsgKind k, const std::string& text);
  ParseMessage(const ParseMessage& o) noexcept : kind(o.kind), form(o.form), n(o.n), text(o.text) {
    if (form == MsgForm::Owned) owned()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ParseMessage(ParseMessage&& o) noexcept : kind(o.kind), form(o.form), n(o.n), text(o.text) {
    o.form = MsgForm::Fixed;
    o.text = "";
  }
  ParseMessage& operator=(const ParseMessage& o) noexcept {
    ParseMessage copy(o);
    swap(copy);
    return *this;
  }
  ParseMessage& operator=(ParseMessage&& o) noexcept {
    ParseMessage moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~ParseMessage() {
    if (form == MsgForm::Owned) parsec_detail::releaseOwnedText(owned());
  }
  void swap(ParseMessage& o) noexcept {
    std::swap(kind, o.kind);
    std::swap(form, o.form);
    std::swap(n, o.n);
    std::swap(text, o.text);
  }
  friend void swap(ParseMessage& a, ParseMessage& b) noexcept { a.swap(b); }

  // The character in double quotes, escaped.
  static ParseMessage ofChar(MsgKind k, char32_t c) {
    ParseMessage m;
    m.kind = k;
    m.form = MsgForm::Char;
    m.n = static_cast<std::uint32_t>(c);
    return m;
  }
  // The character in single quotes, escaped.
  static ParseMessage ofCharLiteral(MsgKind k, char32_t c) {
    ParseMessage m = ofChar(k, c);
    m.form = MsgForm::CharLiteral;
    return m;
  }
  // A literal text of static storage in double quotes, escaped.
  static ParseMessage ofLiteral(MsgKind k, std::u32string_view t) {
    ParseMessage m;
    m.kind = k;
    m.form = MsgForm::Literal;
    m.text = t.data();
    m.n = static_cast<std::uint32_t>(t.size());
    return m;
  }

private:
  const parsec_detail::OwnedText* owned() const { return static_cast<const parsec_detail::OwnedText*>(text); }
};
// How many computed message texts are alive in the process.
std::size_t liveMessageTexts() noexcept;
std::string messageText(const ParseMessage& m);
bool operator==(const ParseMessage& a, const ParseMessage& b);

// The messages of an error, in order. Errors are made, moved and merged at every token boundary
// and almost all are merged away unread; in the run of a parse that only wants its value they
// hold no message at all. So a list is one pointer: to a shared, read-only header while it is
// empty (one for plain lists, one for muted ones), or to a block of its own on the heap that
// holds its messages. Moving a list copies that pointer, and an empty list frees nothing.
class MessageList {
public:
  MessageList() noexcept : block_(emptyBlock()) {}
  // An empty list, muted or not.
  explicit MessageList(bool muted) noexcept : block_(muted ? mutedBlock() : emptyBlock()) {}
  MessageList(std::initializer_list<ParseMessage> ms) : MessageList() {
    for (const auto& m : ms) push_back(m);
  }
  MessageList(const MessageList& o) : block_(o.muted() ? mutedBlock() : emptyBlock()) {
    for (const auto& m : o) push_back(m);
  }
  MessageList(MessageList&& o) noexcept : block_(o.block_) { o.block_ = o.leftAfterMove(); }
  MessageList& operator=(const MessageList& o) {
    if (this != &o) {
      MessageList copy(o);
      swap(copy);
    }
    return *this;
  }
  MessageList& operator=(MessageList&& o) noexcept {
    if (this != &o) {
      release();
      block_ = o.block_;
      o.block_ = o.leftAfterMove();
    }
    return *this;
  }
  ~MessageList() { release(); }

  bool empty() const { return block_->size == 0; }
  std::size_t size() const { return block_->size; }
  // A muted list stays empty: whatever is added is dropped. The errors of a parse that runs only
  // for its value are muted (see `runParser`).
  void mute() {
    if (owned()) block_->muted = 1;
    else block_ = mutedBlock();
  }
  bool muted() const { return block_->muted != 0; }
  const ParseMessage* begin() const { return messagesOf(block_); }
  const ParseMessage* end() const { return begin() + block_->size; }
  ParseMessage* begin() { return messagesOf(block_); }
  ParseMessage* end() { return begin() + block_->size; }
  const ParseMessage& operator[](std::size_t i) const { return begin()[i]; }

  void push_back(ParseMessage m) {
    if (block_->muted) return;
    if (block_->size == block_->capacity) grow();
    new (end()) ParseMessage(std::move(m));
    ++block_->size;
  }
  // Drops the messages of one kind, keeping the order of the others.
  void removeKind(MsgKind kind) {
    if (block_->size == 0) return;
    ParseMessage* ms = begin();
    std::uint32_t w = 0;
    for (std::uint32_t r = 0; r < block_->size; ++r) {
      if (ms[r].kind == kind) continue;
      if (w != r) ms[w] = std::move(ms[r]);
      ++w;
    }
    for (std::uint32_t r = w; r < block_->size; ++r) ms[r].~ParseMessage();
    block_->size = w;
  }
  void pushFront(ParseMessage m) {
    if (block_->muted) return;
    push_back(std::move(m));
    std::rotate(begin(), end() - 1, end());
  }
  void swap(MessageList& o) noexcept { std::swap(block_, o.block_); }
  friend bool operator==(const MessageList& a, const MessageList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

private:
  // The messages follow the header. The two shared headers have no room (capacity 0) and are
  // never written: a push onto the plain one first moves the list to a block of its own, and
  // the muted one takes no messages.
  struct alignas(ParseMessage) Block {
    std::uint32_t size;
    std::uint32_t capacity : 31;
    std::uint32_t muted : 1;
  };
  static_assert(sizeof(Block) % alignof(ParseMessage) == 0);
  // Constants, so that what a list holding one of them reads from it (its size, room and
  // muting) is known where the list is made: a list made empty and moved on costs no loads.
  static Block* emptyBlock() noexcept {
    static constexpr Block empty{0, 0, 0};
    return const_cast<Block*>(&empty);
  }
  static Block* mutedBlock() noexcept {
    static constexpr Block muted{0, 0, 1};
    return const_cast<Block*>(&muted);
  }
  static ParseMessage* messagesOf(Block* b) { return std::launder(reinterpret_cast<ParseMessage*>(b + 1)); }
  // What a list is left holding once its messages moved out: empty, muted as it was.
  Block* leftAfterMove() const noexcept { return block_->muted ? mutedBlock() : emptyBlock(); }
  void grow() {
    std::uint32_t cap = block_->capacity == 0 ? 4 : 2 * block_->capacity;
    auto* bigger = static_cast<Block*>(::operator new(sizeof(Block) + cap * sizeof(ParseMessage)));
    bigger->size = block_->size;
    bigger->capacity = cap & 0x7fffffffu;
    bigger->muted = 0;
    ParseMessage* from = messagesOf(block_);
    ParseMessage* to = messagesOf(bigger);
    for (std::uint32_t i = 0; i < block_->size; ++i) new (to + i) ParseMessage(std::move(from[i]));
    release();
    block_ = bigger;
  }
  // Only a block of its own has room: the shared headers have none.
  bool owned() const noexcept { return block_->capacity != 0; }
  // Almost every list that goes is one of the shared headers: that test is made inline, at one
  // load, and only a block of its own is freed out of line.
  [[gnu::always_inline]] void release() noexcept {
    if (owned()) freeBlock();
  }
  [[gnu::noinline]] void freeBlock() noexcept {
    for (ParseMessage& m : *this) m.~ParseMessage();
    ::operator delete(block_);
  }

  Block* block_;
};

// An error: a position and messages; an error without messages is bare. While a parse runs the
// positions of errors carry no source name (positions of one parse all share it); `runParser`
// fills it in on the error it returns.
struct ParseError {
  SourcePos pos;
  MessageList messages;

  ParseError() = default;
  ParseError(SourcePos p, MessageList ms) : pos(std::move(p)), messages(std::move(ms)) {}
  ParseError(const ParseError&) = default;
  ParseError& operator=(const ParseError&) = default;
  ParseError(ParseError&&) noexcept = default;
  ParseError& operator=(ParseError&&) noexcept = default;

  bool bare() const { return messages.empty(); }
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// The error with messages if only one has any; else the one at the later position (line, then
// column); at equal positions e1's position with e1's messages followed by e2's. Two muted
// errors (of a run that shows none) merge to the first, unchanged.
ParseError mergeError(ParseError e1, ParseError e2);
// The same merge left in one of its operands, with no error made on the way: `into` becomes
// the merge of itself (first) and `later` (second) ...
void mergeErrorInto(ParseError& into, ParseError&& later);
// ... or the merge of `earlier` (first) and itself (second).
void mergeErrorAfter(ParseError&& earlier, ParseError& into);

// Text form: position, ":", then "unknown parse error" or the newline-separated sections
// "unexpected ...", "expecting a, b or c" and the plain messages.
std::string showParseError(const ParseError& e);

// A text as a string literal (double quotes, escapes); a character as its one-character text.
std::string showText(std::u32string_view text);
std::string showChar(char32_t c);
// A character between single quotes with the character-literal escapes ('\'' , '\\', '\233').
std::string showCharLiteral(char32_t c);

enum class Outcome : std::uint8_t { ConsumedOk, EmptyOk, ConsumedError, EmptyError };

// The value of parsers whose value callers ignore (the same type as the term model's).
using Unit = codec::Unit;

// The result of running a parser: outcome, value (present exactly on success) and the error
// (on success the hint: what failed where the parser stopped, possibly bare).
template <class T>
struct Reply {
  Outcome outcome = Outcome::EmptyError;
  std::optional<T> value;
  ParseError error;

  bool ok() const { return outcome == Outcome::ConsumedOk || outcome == Outcome::EmptyOk; }
  bool consumed() const { return outcome == Outcome::ConsumedOk || outcome == Outcome::ConsumedError; }
  bool emptyError() const { return outcome == Outcome::EmptyError; }
};

template <class T>
Reply<T> okReply(bool consumed, T value, ParseError hint) {
  return Reply<T>{consumed ? Outcome::ConsumedOk : Outcome::EmptyOk, std::optional<T>(std::move(value)),
                  std::move(hint)};
}
template <class T>
Reply<T> errorReply(bool consumed, ParseError e) {
  return Reply<T>{consumed ? Outcome::ConsumedError : Outcome::EmptyError, std::nullopt, std::move(e)};
}
// A failure carried over to another value type.
template <class T, class U>
Reply<T> failAs(Reply<U>&& r) {
  return Reply<T>{r.outcome, std::nullopt, std::move(r.error)};
}

// How deep productions may nest: parentheses, brackets, dictionaries, functions and patterns
// within one another, never the length of a chain, a list or a run of definitions. Deeper input
// is a parse error, never a crash. A parse on the large stack (Common_Stack.hpp) has room for this
// many levels in an optimised build; a stack with less room left than a few levels need (a
// smaller stack, or the larger frames of an instrumented build) ends the nesting sooner, with
// the same error.
inline constexpr int kMaxNestingDepth = 100000;
inline constexpr const char* kNestingMessage = "expression nested too deeply";
namespace parsec_detail {
// Whether the calling thread's stack is too nearly used up for a further level.
bool stackNearlyFull() noexcept;
}  // namespace parsec_detail

class ParseState {
public:
  // A start out of what a position holds is held at its ends (sourceCoord).
  ParseState(std::u32string_view input, SourceName sourceName, std::int64_t line = 1, std::int64_t column = 1)
      : cur(input.data()), end(input.data() + input.size()), line(sourceCoord(line)), column(sourceCoord(column)),
        sourceName(sourceName) {}
  // No name (a null pointer) is the empty name.
  ParseState(std::u32string_view input, const std::string* sourceName, std::int64_t line = 1,
             std::int64_t column = 1)
      : ParseState(input, sourceName ? SourceName(*sourceName) : SourceName(), line, column) {}

  bool atEnd() const { return cur == end; }
  char32_t peek() const { return *cur; }
  std::u32string_view rest() const { return {cur, static_cast<std::size_t>(end - cur)}; }

  // Consumes one character: a line feed moves to column 1 of the next line, a tab to the next
  // of the columns 1, 9, 17, ..., any other character one column on.
  void advance() { moveOver(*cur++, line, column); }
  // The same move of a position (line, column) over `c`, for a scan that keeps it in locals.
  static void moveOver(char32_t c, std::int64_t& line, std::int64_t& column) {
    if (c == U'\n') {
      ++line;
      column = 1;
    } else if (c == U'\t') {
      column = column + 8 - ((column - 1) % 8);
    } else {
      ++column;
    }
  }

  // The position with the source name, for spans.
  SourcePos position() const { return SourcePos{sourceName, coordHere(line), coordHere(column)}; }
  // The position as errors carry it while the parse runs (no source name).
  SourcePos errorPos() const { return SourcePos{SourceName(), coordHere(line), coordHere(column)}; }
  // An error here without messages; muted when this parse keeps no messages.
  // Made at almost every step of a parse, so always inline. A muted error carries no position:
  // two muted errors merge without looking at theirs, and none is shown.
  [[gnu::always_inline]] ParseError bareError() const {
    return keepMessages ? ParseError{errorPos(), MessageList()} : ParseError{SourcePos(), MessageList(true)};
  }
  ParseError errorWith(ParseMessage m) const {
    ParseError e = bareError();
    e.messages.push_back(std::move(m));
    return e;
  }
  // A run that shows no errors makes the bare error inline; the error with its message is made
  // out of line.
  [[gnu::always_inline]] ParseError errorWith(MsgKind kind, const char* text) const {
    return keepMessages ? errorWithShown(ParseMessage(kind, text)) : bareError();
  }
  ParseError errorWith(MsgKind kind, const std::string& text) const {
    return keepMessages ? errorWith(ParseMessage(kind, text)) : bareError();
  }
  [[gnu::always_inline]] ParseError errorWithChar(MsgKind kind, char32_t c) const {
    return keepMessages ? errorWithShown(ParseMessage::ofChar(kind, c)) : bareError();
  }

private:
  [[gnu::noinline]] ParseError errorWithShown(ParseMessage m) const { return errorWith(std::move(m)); }
  // A line or column of this parse as a position holds it. They start in its range and only
  // grow (a column starts again at 1), so only the top is to be kept: past it they are held there.
  static SourceCoord coordHere(std::int64_t n) noexcept {
    return static_cast<SourceCoord>(std::min<std::int64_t>(n, std::numeric_limits<SourceCoord>::max()));
  }

public:
  const char32_t* cur;
  const char32_t* end;
  std::int64_t line;
  std::int64_t column;
  SourceName sourceName;
  int depth = 0;
  // False while a parse runs only for its value: its errors are then muted. What a parser reads,
  // its outcomes and its values never depend on the messages of errors, only their texts do.
  bool keepMessages = true;
};

// ---- combining replies (the rules every combinator follows) ----

// Sequence: `second` ran on the state `first` (a success) left. After a consumed first, every
// outcome counts as consumed; an empty second merges its error with first's hint when that hint
// has messages.
template <class A, class B>
void sequenceInPlace(Reply<A>& first, Reply<B>& second) {
  if (!second.consumed()) {
    if (!first.error.bare()) mergeErrorAfter(std::move(first.error), second.error);
    if (first.consumed())
      second.outcome = second.ok() ? Outcome::ConsumedOk : Outcome::ConsumedError;
  }
}
template <class A, class B>
Reply<B> sequenced(Reply<A>& first, Reply<B> second) {
  sequenceInPlace(first, second);
  return second;
}
// The same with the second reply made by `runSecond()`, built where the result goes (a reply
// passed by value would be moved once more on the way out).
template <class A, class F>
auto sequencedWith(Reply<A>& first, F&& runSecond) {
  auto second = runSecond();
  sequenceInPlace(first, second);
  return second;
}

// Choice: `second` ran because the first alternative failed without consuming with `firstError`;
// an empty second merges its error with it.
template <class B>
Reply<B> alternated(ParseError firstError, Reply<B> second) {
  if (!second.consumed()) mergeErrorAfter(std::move(firstError), second.error);
  return second;
}
// The same with the second reply made by `runSecond()`, built where the result goes.
template <class F>
auto alternatedWith(ParseError& firstError, F&& runSecond) {
  auto second = runSecond();
  if (!second.consumed()) mergeErrorAfter(std::move(firstError), second.error);
  return second;
}

// Label: the expected messages of an empty failure, or of an empty success whose hint has
// messages, become the one expectation `label`.
void setExpect(ParseError& e, ParseMessage label);
// `label` must be of static storage.
template <class T>
void labelInPlace(Reply<T>& r, const char* label) {
  if (r.error.messages.muted()) return;
  if (r.outcome == Outcome::EmptyError || (r.outcome == Outcome::EmptyOk && !r.error.bare()))
    setExpect(r.error, ParseMessage(MsgKind::Expect, label));
}
template <class T>
Reply<T> labelled(Reply<T> r, const char* label) {
  labelInPlace(r, label);
  return r;
}
template <class T>
Reply<T> labelled(Reply<T> r, const std::string& label) {
  if (r.outcome == Outcome::EmptyError || (r.outcome == Outcome::EmptyOk && !r.error.bare()))
    setExpect(r.error, ParseMessage(MsgKind::Expect, label));
  return r;
}

// ---- primitive parsers ----

// One character the predicate accepts; else an empty failure naming the character met (shown
// in double quotes), or end of input (empty text).
template <class Pred>
Reply<char32_t> satisfy(ParseState& s, Pred&& accept) {
  if (s.atEnd()) return errorReply<char32_t>(false, s.errorWith(MsgKind::SysUnExpect, ""));
  char32_t c = s.peek();
  if (!accept(c)) return errorReply<char32_t>(false, s.errorWithChar(MsgKind::SysUnExpect, c));
  s.advance();
  return okReply<char32_t>(true, c, s.bareError());
}

// Any one character; no label.
Reply<char32_t> anyChar(ParseState& s);
// Exactly `c`, labelled with its shown form. The match is read inline (it ends almost every
// token); the failure is made out of line.
Reply<char32_t> charTokenFailure(ParseState& s, char32_t c);
inline Reply<char32_t> charToken(ParseState& s, char32_t c) {
  if (s.atEnd() || s.peek() != c)
    return s.keepMessages ? charTokenFailure(s, c) : Reply<char32_t>{Outcome::EmptyError, std::nullopt, s.bareError()};
  s.advance();
  return Reply<char32_t>{Outcome::ConsumedOk, c, s.bareError()};
}
// The literal text; every failure is reported where the text began (empty failure at the first
// character, consumed failure later). Yields the matched text.
Reply<std::u32string_view> stringToken(ParseState& s, std::u32string_view text);
// The same for a text of static storage, which errors refer to instead of copying it.
Reply<std::u32string_view> literalToken(ParseState& s, std::u32string_view staticText);
// Succeeds without consuming when no input is left; else an empty failure at the leftover
// character, naming it in single quotes and expecting "end of input".
Reply<Unit> endOfInput(ParseState& s);
// A failure without consuming, with one plain message.
template <class T>
Reply<T> failWith(const ParseState& s, const std::string& message) {
  return errorReply<T>(false, s.errorWith(MsgKind::Message, message));
}
// The same for a message of static storage.
template <class T>
Reply<T> failWith(const ParseState& s, const char* message) {
  return errorReply<T>(false, s.errorWith(MsgKind::Message, message));
}
inline Reply<SourcePos> currentPosition(const ParseState& s) {
  return okReply<SourcePos>(false, s.position(), s.bareError());
}

// ---- combinators over parsers ----

namespace parsec_detail {
template <class R>
struct ReplyValue;
template <class T>
struct ReplyValue<Reply<T>> {
  using type = T;
};
}  // namespace parsec_detail
template <class P>
using ValueOf = typename parsec_detail::ReplyValue<std::invoke_result_t<P&, ParseState&>>::type;

template <class T>
auto pureP(T value) {
  return [value = std::move(value)](ParseState& s) { return okReply<T>(false, value, s.bareError()); };
}

// p, then q; the value is q's.
template <class P, class Q>
auto seqP(P p, Q q) {
  return [p = std::move(p), q = std::move(q)](ParseState& s) {
    auto r1 = p(s);
    if (!r1.ok()) return failAs<ValueOf<Q>>(std::move(r1));
    return sequencedWith(r1, [&] { return q(s); });
  };
}
// p, then q; the value is p's. p's reply becomes the result, its value left in place: q's
// outcome and error are written into it.
template <class P, class Q>
auto seqLeftP(P p, Q q) {
  return [p = std::move(p), q = std::move(q)](ParseState& s) {
    auto r1 = p(s);
    if (!r1.ok()) return r1;
    auto r2 = q(s);
    sequenceInPlace(r1, r2);
    r1.outcome = r2.outcome;
    r1.error = std::move(r2.error);
    if (!r2.ok()) r1.value.reset();
    return r1;
  };
}
// p, then the parser k(value of p).
template <class P, class K>
auto bindP(P p, K k) {
  return [p = std::move(p), k = std::move(k)](ParseState& s) {
    using Q = decltype(k(std::declval<ValueOf<P>>()));
    auto r1 = p(s);
    if (!r1.ok()) return failAs<ValueOf<Q>>(std::move(r1));
    auto q = k(std::move(*r1.value));
    return sequenced(r1, q(s));
  };
}
template <class P, class F>
auto mapP(P p, F f) {
  return [p = std::move(p), f = std::move(f)](ParseState& s) {
    using T = std::decay_t<decltype(f(std::declval<ValueOf<P>>()))>;
    auto r = p(s);
    if (!r.ok()) return failAs<T>(std::move(r));
    return Reply<T>{r.outcome, std::optional<T>(f(std::move(*r.value))), std::move(r.error)};
  };
}
// p, or else q (only when p failed without consuming).
template <class P, class Q>
auto altP(P p, Q q) {
  return [p = std::move(p), q = std::move(q)](ParseState& s) {
    auto r1 = p(s);
    if (!r1.emptyError()) return r1;
    return alternatedWith(r1.error, [&] { return q(s); });
  };
}
template <class P>
auto choiceP(P p) {
  return p;
}
template <class P, class Q, class... Rs>
auto choiceP(P p, Q q, Rs... rs) {
  return altP(std::move(p), choiceP(std::move(q), std::move(rs)...));
}
// A consumed failure of p becomes an empty failure with the same error; the state is restored.
template <class P>
auto tryP(P p) {
  return [p = std::move(p)](ParseState& s) {
    ParseState saved = s;
    auto r = p(s);
    if (r.outcome == Outcome::ConsumedError) {
      s = saved;
      r.outcome = Outcome::EmptyError;
    }
    return r;
  };
}
// A `const char*` label must be of static storage; a `std::string` one is copied per use.
template <class P, class L>
auto labelP(P p, L label) {
  return [p = std::move(p), label = std::move(label)](ParseState& s) { return labelled(p(s), label); };
}
namespace parsec_detail {
// The loop of `manyP`, appending each value to `items` (a vector, or any collector with
// push_back): the reply's outcome and its error (a success carries no value; the values are in
// `items`).
template <class P, class Items>
Reply<Unit> manyInto(const P& p, ParseState& s, Items& items) {
  bool consumed = false;
  for (;;) {
    auto r = p(s);
    if (r.outcome == Outcome::ConsumedOk) {
      consumed = true;
      items.push_back(std::move(*r.value));
      continue;
    }
    if (r.outcome == Outcome::EmptyError) return Reply<Unit>{consumed ? Outcome::ConsumedOk : Outcome::EmptyOk, Unit{}, std::move(r.error)};
    if (r.outcome == Outcome::ConsumedError) return errorReply<Unit>(true, std::move(r.error));
    // An empty success would repeat for ever: stop here with what was read.
    items.push_back(std::move(*r.value));
    return Reply<Unit>{consumed ? Outcome::ConsumedOk : Outcome::EmptyOk, Unit{}, std::move(r.error)};
  }
}
// The reply of a repetition whose loop ended with `end`, the values in `items`.
template <class T>
Reply<std::vector<T>> collected(Reply<Unit>&& end, std::vector<T>&& items) {
  if (!end.ok()) return errorReply<std::vector<T>>(end.consumed(), std::move(end.error));
  return Reply<std::vector<T>>{end.outcome, std::move(items), std::move(end.error)};
}
// `first` (a success) followed by zero or more `next`, in one list: the first value is put
// in place first, so no element moves to make room for it.
template <class T, class Q>
Reply<std::vector<T>> firstThenMany(Reply<T>&& first, const Q& next, ParseState& s) {
  std::vector<T> items;
  items.push_back(std::move(*first.value));
  auto rest = manyInto(next, s, items);
  sequenceInPlace(first, rest);
  return collected(std::move(rest), std::move(items));
}
}  // namespace parsec_detail

// Zero or more p, collected; ends at p's first empty failure, whose error becomes the hint; a
// consumed failure of p fails it. p must consume whenever it succeeds.
template <class P>
auto manyP(P p) {
  return [p = std::move(p)](ParseState& s) {
    std::vector<ValueOf<P>> items;
    return parsec_detail::collected(parsec_detail::manyInto(p, s, items), std::move(items));
  };
}
template <class P>
auto many1P(P p) {
  return [p = std::move(p)](ParseState& s) {
    using T = ValueOf<P>;
    auto first = p(s);
    if (!first.ok()) return failAs<std::vector<T>>(std::move(first));
    return parsec_detail::firstThenMany(std::move(first), p, s);
  };
}
// Zero or more p, values dropped.
template <class P>
auto skipManyP(P p) {
  return [p = std::move(p)](ParseState& s) {
    bool consumed = false;
    for (;;) {
      auto r = p(s);
      if (r.outcome == Outcome::ConsumedOk) {
        consumed = true;
        continue;
      }
      if (r.outcome == Outcome::EmptyError) return okReply<Unit>(consumed, Unit{}, std::move(r.error));
      if (r.outcome == Outcome::ConsumedError) return errorReply<Unit>(true, std::move(r.error));
      return okReply<Unit>(consumed, Unit{}, std::move(r.error));
    }
  };
}
// One or more p separated by sep; zero or more is that or else the empty list.
template <class P, class Sep>
auto sepBy1P(P p, Sep sep) {
  return [p = std::move(p), sep = std::move(sep)](ParseState& s) {
    using T = ValueOf<P>;
    auto first = p(s);
    if (!first.ok()) return failAs<std::vector<T>>(std::move(first));
    return parsec_detail::firstThenMany(std::move(first), seqP(std::ref(sep), std::ref(p)), s);
  };
}
template <class P, class Sep>
auto sepByP(P p, Sep sep) {
  using T = ValueOf<P>;
  return altP(sepBy1P(std::move(p), std::move(sep)), pureP(std::vector<T>{}));
}
template <class Open, class P, class Close>
auto betweenP(Open open, Close close, P p) {
  return seqP(std::move(open), seqLeftP(std::move(p), std::move(close)));
}
// The value of p as present, or absent when p fails without consuming.
template <class P>
auto optionalP(P p) {
  using T = ValueOf<P>;
  return altP(mapP(std::move(p), [](T v) { return std::optional<T>(std::move(v)); }),
              pureP(std::optional<T>()));
}

// Runs p one level deeper; beyond `kMaxNestingDepth` levels it fails with the nesting message
// alone. The failure counts as consumed, so that no alternative is tried in its place and no
// other expectation is merged into it: the input is refused, not read another way.
template <class P>
auto nestedP(P p) {
  return [p = std::move(p)](ParseState& s) {
    using T = ValueOf<P>;
    if (s.depth >= kMaxNestingDepth || parsec_detail::stackNearlyFull())
      return errorReply<T>(true, s.errorWith(MsgKind::Message, kNestingMessage));
    // The level is left once p's reply is built, where the result goes (a named reply would be
    // moved out once more: no compiler elides it beside the other return).
    struct Level {
      int& depth;
      ~Level() { --depth; }
    } level{++s.depth};
    return p(s);
  };
}

// Runs p and fails, as consumed as p was, with the nesting message when its value nests deeper
// than `kMaxNestingDepth` (see `NestingHeight` below); for folds that build trees outside a chain.
template <class T>
struct NestingHeight;
template <class P>
auto limitHeightP(P p) {
  return [p = std::move(p)](ParseState& s) {
    using T = ValueOf<P>;
    auto r = p(s);
    if (r.ok() && NestingHeight<T>::of(*r.value) > kMaxNestingDepth)
      return errorReply<T>(r.consumed(), s.errorWith(MsgKind::Message, kNestingMessage));
    return r;
  };
}

// ---- spans ----

// Runs p; on success yields f(start, end, value) where start is the position before p and end
// the position after it. Outcome, state and messages are p's; a bare hint is placed at end.
template <class F, class P>
auto withSpan(F f, P p) {
  return [f = std::move(f), p = std::move(p)](ParseState& s) {
    using T = std::decay_t<decltype(f(std::declval<SourcePos>(), std::declval<SourcePos>(),
                                      std::declval<ValueOf<P>>()))>;
    SourcePos start = s.position();
    auto r = p(s);
    if (!r.ok()) return failAs<T>(std::move(r));
    SourcePos end = s.position();
    return Reply<T>{r.outcome, std::optional<T>(f(std::move(start), std::move(end), std::move(*r.value))),
                    r.error.bare() ? s.bareError() : std::move(r.error)};
  };
}

// ---- operator chains ----

// How deep a value nests, for the chain's depth limit; values that do not nest report 0.
template <class T>
struct NestingHeight {
  static int of(const T&) { return 0; }
};

// One or more operands joined from left to right by the combining functions that the operator
// yields. A failed operator (consumed or not) is undone and ends the chain; an operator not
// followed by an operand stays consumed and is ignored; an operand that fails after consuming
// fails the chain. An iteration: the stack does not grow with the chain's length, and a chain
// of any length is read (the value it builds nests as deep as the chain is long; whatever walks
// it guards its own depth).
template <class Operand, class Operator>
auto chainLeft(Operand operand, Operator op) {
  return [operand = std::move(operand), op = std::move(op)](ParseState& s) {
    using T = ValueOf<Operand>;
    // The first operand's reply becomes the result: the value, the hint and the outcome are
    // updated in place, and every way out returns it (so it is built where the result goes).
    auto out = operand(s);
    if (!out.ok()) return out;
    bool consumed = out.consumed();
    ParseError& hint = out.error;
    T& acc = *out.value;
    // The sequence rule applied to the hint of a step that did not consume.
    auto emptyStep = [&hint](ParseError&& e) {
      if (hint.bare())
        hint = std::move(e);
      else
        mergeErrorInto(hint, std::move(e));
    };
    auto succeed = [&out, &consumed]() -> auto& {
      out.outcome = consumed ? Outcome::ConsumedOk : Outcome::EmptyOk;
      return out;
    };
    auto fail = [&out](ParseError&& e) -> auto& {
      out.outcome = Outcome::ConsumedError;
      out.value.reset();
      out.error = std::move(e);
      return out;
    };
    if (!s.keepMessages) {
      // A run that shows no errors keeps none: the hint stays the first operand's bare one, and
      // the steps below only read and join.
      for (;;) {
        ParseState beforeOp = s;
        auto rop = op(s);
        if (!rop.ok()) {
          s = beforeOp;
          succeed();
          return out;
        }
        auto ry = operand(s);
        if (ry.outcome == Outcome::EmptyError) {
          consumed = consumed || rop.consumed();
          succeed();
          return out;
        }
        if (ry.outcome == Outcome::ConsumedError) {
          fail(std::move(ry.error));
          return out;
        }
        const bool progressed = rop.consumed() || ry.consumed();
        consumed = consumed || progressed;
        acc = (*rop.value)(std::move(acc), std::move(*ry.value));
        if (!progressed) {
          succeed();
          return out;
        }
      }
    }
    for (;;) {
      ParseState beforeOp = s;
      auto rop = op(s);
      if (!rop.ok()) {
        s = beforeOp;
        emptyStep(mergeError(std::move(rop.error), s.bareError()));
        succeed();
        return out;
      }
      if (rop.consumed()) {
        consumed = true;
        hint = std::move(rop.error);
      } else {
        emptyStep(std::move(rop.error));
      }
      ParseState afterOp = s;
      auto ry = operand(s);
      if (ry.outcome == Outcome::EmptyError) {
        emptyStep(mergeError(std::move(ry.error), afterOp.bareError()));
        succeed();
        return out;
      }
      if (ry.outcome == Outcome::ConsumedError) {
        fail(std::move(ry.error));
        return out;
      }
      bool progressed = rop.consumed() || ry.consumed();
      if (ry.consumed()) {
        consumed = true;
        hint = std::move(ry.error);
      } else {
        emptyStep(std::move(ry.error));
      }
      acc = (*rop.value)(std::move(acc), std::move(*ry.value));
      if (!progressed) {
        succeed();
        return out;
      }
    }
  };
}

// ---- running ----

// Runs p on the whole text from line 1, column 1 under `sourceName`. Yields p's value, or its
// error with the source name filled into the error's position.
template <class T>
struct ParseResult {
  std::optional<T> value;
  ParseError error;
  bool ok() const { return value.has_value(); }
};

// Messages are costly to gather and only a failure shows them, so p runs first with its errors
// muted; only when that run fails does p run again, keeping every message, for the error. Both
// runs take the same steps, so p must be a pure function of its input.
template <class P>
ParseResult<ValueOf<P>> runParser(P&& p, const std::string& sourceName, std::u32string_view text) {
  ParseResult<ValueOf<P>> out;
  const SourceName name(sourceName);
  {
    ParseState quiet(text, name);
    quiet.keepMessages = false;
    auto r = p(quiet);
    if (r.ok()) {
      out.value = std::move(r.value);
      return out;
    }
  }
  ParseState s(text, name);
  auto r = p(s);
  if (r.ok()) {
    out.value = std::move(r.value);
  } else {
    out.error = std::move(r.error);
    out.error.pos.sourceName = name;
  }
  return out;
}

}  // namespace zarn::script
