/*
 * Implements the non-template half of the parser: merging errors, storing and rendering their
 * messages, and the character, text and end-of-input primitives. A primitive that fails builds an
 * error from the parse state. Combinators then fold such errors together through the merge
 * functions, and setExpect may replace their expectations with a label. Message texts stay
 * unrendered where possible until showParseError or a comparison asks messageText for them. Muted
 * errors pass through the same calls but hold no messages, so the code tests for muting before
 * doing work that only messages need. The one piece of shared state is an atomic count of owned
 * text blocks.
 */
#include "src/Zarn/Script/Parsec.hpp"

#include <algorithm>
#include <atomic>

#include "src/Zarn/Script/Common_Show.hpp"
#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {

ParseError mergeError(ParseError e1, ParseError e2) {
  mergeErrorInto(e1, std::move(e2));
  return e1;
}

namespace {
// Whether e1 wins the merge outright (messages only it has, or the later position); else
// whether e2 does. Neither: equal positions, the messages are joined.
enum class MergeWinner { First, Second, Both };
MergeWinner mergeWinner(const ParseError& e1, const ParseError& e2) {
  if (e2.messages.empty() && !e1.messages.empty()) return MergeWinner::First;
  if (e1.messages.empty() && !e2.messages.empty()) return MergeWinner::Second;
  if (e1.pos.sourceLine != e2.pos.sourceLine)
    return e1.pos.sourceLine > e2.pos.sourceLine ? MergeWinner::First : MergeWinner::Second;
  if (e1.pos.sourceColumn != e2.pos.sourceColumn)
    return e1.pos.sourceColumn > e2.pos.sourceColumn ? MergeWinner::First : MergeWinner::Second;
  return MergeWinner::Both;
}
}  // namespace

// The errors of a run that keeps no messages are all muted, and such a run shows none of them
// (its outcomes and values never depend on them): merging two is then left undone.
void mergeErrorInto(ParseError& into, ParseError&& later) {
  if (into.messages.muted() && later.messages.muted()) return;
  switch (mergeWinner(into, later)) {
    case MergeWinner::First: return;
    case MergeWinner::Second: into = std::move(later); return;
    case MergeWinner::Both:
      // The position of `into` already equals that of `later`, so only messages are added. Repeats
      // are kept here and dropped when the error is shown.
      for (auto& m : later.messages) into.messages.push_back(m);
      return;
  }
}

void mergeErrorAfter(ParseError&& earlier, ParseError& into) {
  if (into.messages.muted() && earlier.messages.muted()) return;
  switch (mergeWinner(earlier, into)) {
    case MergeWinner::First: into = std::move(earlier); return;
    case MergeWinner::Second: return;
    case MergeWinner::Both:
      // The joined list is built in `earlier` and then moved across, because its messages must
      // precede those of `into`; appending to `into` directly would reverse them.
      for (auto& m : into.messages) earlier.messages.push_back(m);
      into = std::move(earlier);
      return;
  }
}

namespace {

std::atomic<std::size_t> gLiveMessageTexts{0};

}  // namespace

// Measured as evaluation's guard measures it: this thread's stack less the room that guard keeps.
bool parsec_detail::stackNearlyFull() noexcept { return stackReserveReached(); }

void parsec_detail::releaseOwnedText(const OwnedText* t) noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder. The
  // acquire-release order makes other threads' use of the block happen before the delete.
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  delete t;
  gLiveMessageTexts.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t liveMessageTexts() noexcept { return gLiveMessageTexts.load(std::memory_order_relaxed); }

ParseMessage::ParseMessage(MsgKind k, const std::string& t) : kind(k) {
  // An empty text keeps the default Fixed form pointing at a static "", so no block is allocated
  // or counted and the destructor has nothing to release.
  if (t.empty()) return;
  auto* owned = new parsec_detail::OwnedText;
  owned->text = t;
  gLiveMessageTexts.fetch_add(1, std::memory_order_relaxed);
  // The block starts with one reference, which belongs to this message; the Owned form is what
  // makes copies add a reference and the destructor drop one.
  form = MsgForm::Owned;
  text = owned;
}

std::string messageText(const ParseMessage& m) {
  switch (m.form) {
    case MsgForm::Char: return showChar(static_cast<char32_t>(m.n));
    case MsgForm::CharLiteral: return showCharLiteral(static_cast<char32_t>(m.n));
    case MsgForm::Literal: return showText(std::u32string_view(static_cast<const char32_t*>(m.text), m.n));
    case MsgForm::Owned: return static_cast<const parsec_detail::OwnedText*>(m.text)->text;
    case MsgForm::Fixed: break;
  }
  return static_cast<const char*>(m.text);
}

// Compares rendered texts, not storage, so a Char message equals an Owned one that holds the same
// shown text. Each call may build two strings.
bool operator==(const ParseMessage& a, const ParseMessage& b) {
  return a.kind == b.kind && messageText(a) == messageText(b);
}

namespace {
void replaceExpect(ParseError& e, ParseMessage m) {
  // Messages of other kinds survive in their order; the new expectation goes ahead of them.
  e.messages.removeKind(MsgKind::Expect);
  e.messages.pushFront(std::move(m));
}
}  // namespace

void setExpect(ParseError& e, ParseMessage label) {
  if (e.messages.muted()) return;
  replaceExpect(e, std::move(label));
}

namespace {

// Drops empty texts and later repeats of a text.
std::vector<std::string> clean(const std::vector<std::string>& texts) {
  // Keeps first occurrences in order: "a", "", "b", "a" becomes "a", "b".
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

// "a", "a or b", "a, b or c".
std::string commasOr(const std::vector<std::string>& ms) {
  if (ms.empty()) return {};
  if (ms.size() == 1) return ms[0];
  std::string out;
  // Stops before the last element, which follows " or ". For a, b, c the loop writes "a" and then
  // ", b", and the tail adds " or c".
  for (std::size_t i = 0; i + 1 < ms.size(); ++i) {
    if (i) out += ", ";
    out += ms[i];
  }
  out += " or ";
  out += ms.back();
  return out;
}

std::string showMany(std::string_view prefix, const std::vector<std::string>& texts) {
  auto ms = clean(texts);
  if (ms.empty()) return {};
  if (prefix.empty()) return commasOr(ms);
  return std::string(prefix) + " " + commasOr(ms);
}

}  // namespace

std::string showParseError(const ParseError& e) {
  std::string out;
  showsPrec(out, 0, e.pos);
  out += ':';
  if (e.messages.empty()) {
    out += "unknown parse error";
    return out;
  }
  std::vector<std::string> byKind[4];
  // The kind's numeric value is the index, so the array size must cover every MsgKind enumerator.
  for (const auto& m : e.messages) byKind[static_cast<int>(m.kind)].push_back(messageText(m));
  const auto& sysUnExpect = byKind[static_cast<int>(MsgKind::SysUnExpect)];
  const auto& unExpect = byKind[static_cast<int>(MsgKind::UnExpect)];
  std::string sections[4];
  // A system message is shown only when no UnExpect message exists, and then only the first one.
  // Its empty text stands for the end of input.
  if (unExpect.empty() && !sysUnExpect.empty())
    sections[0] = "unexpected " + (sysUnExpect[0].empty() ? std::string("end of input") : sysUnExpect[0]);
  sections[1] = showMany("unexpected", unExpect);
  sections[2] = showMany("expecting", byKind[static_cast<int>(MsgKind::Expect)]);
  sections[3] = showMany("", byKind[static_cast<int>(MsgKind::Message)]);
  std::vector<std::string> all(sections, sections + 4);
  // Cleaning removes the sections left empty, so no blank lines appear.
  for (const auto& sec : clean(all)) {
    out += '\n';
    out += sec;
  }
  return out;
}

std::string showText(std::u32string_view text) {
  std::string out;
  showsStringLiteral(out, encodeUtf8(text));
  return out;
}

std::string showChar(char32_t c) { return showText(std::u32string_view(&c, 1)); }

std::string showCharLiteral(char32_t c) {
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",
                                         "b",   "t",   "n",   "v",   "f",   "r",   "SO",  "SI",
                                         "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                         "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string out = "'";
  // The quote and the backslash lie within 32 to 126, so they must be tested before the printable
  // range. Of the rest, 10 gives '\n', and 233 gives its decimal code, '\233'.
  if (c == U'\'') {
    out += "\\'";
  } else if (c == U'\\') {
    out += "\\\\";
  } else if (c >= 32 && c < 127) {
    out += static_cast<char>(c);
  } else if (c < 32) {
    out += '\\';
    out += kNames[c];
  } else if (c == 127) {
    out += "\\DEL";
  } else {
    out += '\\';
    out += std::to_string(static_cast<std::uint32_t>(c));
  }
  out += '\'';
  return out;
}

Reply<char32_t> anyChar(ParseState& s) {
  return satisfy(s, [](char32_t) { return true; });
}

Reply<char32_t> charTokenFailure(ParseState& s, char32_t c) {
  auto r = satisfy(s, [c](char32_t d) { return d == c; });
  // The failure from satisfy already names the character met or the end of input; this adds what
  // was wanted.
  if (r.outcome == Outcome::EmptyError) setExpect(r.error, ParseMessage::ofChar(MsgKind::Expect, c));
  return r;
}

namespace {
template <class MakeExpect>
Reply<std::u32string_view> matchText(ParseState& s, std::u32string_view text, MakeExpect&& expect) {
  if (text.empty()) return okReply<std::u32string_view>(false, text, s.bareError());
  // A run that shows no errors fails at the first character without more ado.
  if (!s.keepMessages && (s.atEnd() || s.peek() != text[0]))
    return Reply<std::u32string_view>{Outcome::EmptyError, std::nullopt, s.bareError()};
  // Errors are placed here even after some characters matched. Reading "let" from "lex" fails at i
  // = 2 as a consumed failure positioned at the "l", naming "x" as unexpected.
  const ParseState start = s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (s.atEnd() || s.peek() != text[i]) {
      ParseError e = s.atEnd() ? start.errorWith(MsgKind::SysUnExpect, "")
                               : start.errorWithChar(MsgKind::SysUnExpect, s.peek());
      // expect() may render and allocate a text, so it is called only when the message will be
      // kept.
      if (!e.messages.muted()) e.messages.push_back(expect());
      if (i == 0) s = start;
      return errorReply<std::u32string_view>(i > 0, std::move(e));
    }
    s.advance();
  }
  return okReply<std::u32string_view>(true, text, s.bareError());
}
}  // namespace

Reply<std::u32string_view> stringToken(ParseState& s, std::u32string_view text) {
  return matchText(s, text, [text] { return ParseMessage(MsgKind::Expect, showText(text)); });
}

Reply<std::u32string_view> literalToken(ParseState& s, std::u32string_view staticText) {
  return matchText(s, staticText, [staticText] { return ParseMessage::ofLiteral(MsgKind::Expect, staticText); });
}

Reply<Unit> endOfInput(ParseState& s) {
  if (s.atEnd()) {
    // Success still carries messages as its hint, which lets a sequence merge them with an earlier
    // parser's hint.
    ParseError hint = s.errorWith(MsgKind::SysUnExpect, "");
    hint.messages.push_back(ParseMessage(MsgKind::Expect, "end of input"));
    return okReply<Unit>(false, Unit{}, std::move(hint));
  }
  // Uses UnExpect rather than SysUnExpect, so after a merge at the same position showParseError
  // prefers this text to any system message.
  ParseError e = s.errorWith(ParseMessage::ofCharLiteral(MsgKind::UnExpect, s.peek()));
  e.messages.push_back(ParseMessage(MsgKind::Expect, "end of input"));
  return errorReply<Unit>(false, std::move(e));
}

}  // namespace zarn::script
