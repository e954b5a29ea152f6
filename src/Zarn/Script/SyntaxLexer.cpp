#include "src/Zarn/Script/SyntaxLexer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>

#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {

bool notNewline(char32_t c) { return c != U'\n'; }
bool isIdentStartSymbol(char32_t c) { return c == U'_'; }
bool isIdentRestSymbol(char32_t c) { return c == U'-' || c == U'_' || c == U'\''; }
bool notDoubleQuote(char32_t c) { return c != U'"'; }
bool notApostrophe(char32_t c) { return c != U'\''; }
bool isPathTerminator(char32_t c) { return isUnicodeSpace(c) || c == U')' || c == U'/' || c == U';'; }

namespace {

template <class T>
Reply<Unit> toUnit(Reply<T>&& r) {
  return Reply<Unit>{r.outcome, r.ok() ? std::optional<Unit>(Unit{}) : std::nullopt, std::move(r.error)};
}

// p, then q, as a sequence whose value is q's.
template <class P, class Q>
auto seqRun(ParseState& s, P&& p, Q&& q) {
  auto r1 = p(s);
  using B = typename decltype(q(s).value)::value_type;
  if (!r1.ok()) return failAs<B>(std::move(r1));
  return sequencedWith(r1, [&] { return q(s); });
}

// Runs p under try: a consumed failure becomes an empty one and the state is restored.
template <class P>
auto tryRun(ParseState& s, P&& p) {
  ParseState saved = s;
  auto r = p(s);
  if (r.outcome == Outcome::ConsumedError) {
    s = saved;
    r.outcome = Outcome::EmptyError;
  }
  return r;
}

Reply<Unit> charUnit(ParseState& s, char32_t c) { return toUnit(charToken(s, c)); }

// "#", the rest of the line, then its line feed; at the end of the input the comment simply
// ends, so a script whose last line is a comment parses.
Reply<Unit> comment(ParseState& s) {
  auto hash = charUnit(s, U'#');
  if (!hash.ok()) return hash;
  // The body: every character up to the line feed, read directly; the hint is what the
  // character test would report where it stops.
  bool anyBody = false;
  while (!s.atEnd() && s.peek() != U'\n') {
    s.advance();
    anyBody = true;
  }
  ParseError stop = s.atEnd() ? s.errorWith(MsgKind::SysUnExpect, "") : s.errorWithChar(MsgKind::SysUnExpect, U'\n');
  auto body = sequenced(hash, okReply<Unit>(anyBody, Unit{}, std::move(stop)));
  if (s.atEnd()) return sequenced(body, okReply<Unit>(false, Unit{}, s.bareError()));
  return sequenced(body, charUnit(s, U'\n'));
}

// The text, then one or more whitespace items, as one backtracked unit.
Reply<Unit> wordKeyword(ParseState& s, std::u32string_view text) {
  if (!s.keepMessages) {
    // A run that shows no errors needs only the outcome: the unit succeeds exactly where the
    // text is followed by a whitespace character or a "#" (a comment cannot fail once begun),
    // and else fails without consuming, the state restored. No keyword holds a tab or a line
    // feed, so each of its characters moves one column on.
    const std::u32string_view rest = s.rest();
    const std::size_t n = text.size();
    // The first character rules out almost every attempt (a binding tries "from" before its name).
    if (rest.size() <= n || rest[0] != text[0] || rest.compare(0, n, text) != 0 ||
        (!isWhitespaceChar(rest[n]) && rest[n] != U'#'))
      return Reply<Unit>{Outcome::EmptyError, std::nullopt, s.bareError()};
    s.cur += n;
    s.column += static_cast<std::int64_t>(n);
    auto spaces = skipSpaces(s);
    spaces.outcome = spaces.ok() ? Outcome::ConsumedOk : Outcome::ConsumedError;
    return spaces;
  }
  // A text that fails at its first character fails without consuming: nothing to undo.
  if (s.atEnd() || s.peek() != text[0]) return toUnit(literalToken(s, text));
  return tryRun(s, [text](ParseState& st) {
    return seqRun(st, [text](ParseState& t) { return literalToken(t, text); }, skipSpaces1);
  });
}

Reply<Unit> literalText(ParseState& s, std::u32string_view text) { return toUnit(literalToken(s, text)); }

}  // namespace

// ---- whitespace ----

namespace {
// Where neither whitespace nor a comment can start: what a whitespace item fails with, the
// character test's failure merged with that of the comment's "#", made directly.
bool noSpaceItemHere(const ParseState& s) { return s.atEnd() || (!isWhitespaceChar(s.peek()) && s.peek() != U'#'); }
ParseError noSpaceItemErrorShown(const ParseState& s) {
  ParseError e = s.atEnd() ? s.errorWith(MsgKind::SysUnExpect, "") : s.errorWithChar(MsgKind::SysUnExpect, s.peek());
  ParseMessage met = e.messages[0];
  e.messages.push_back(ParseMessage::ofChar(MsgKind::Expect, U'#'));
  e.messages.push_back(met);
  return e;
}
// A run that shows no errors makes the bare error in place.
inline ParseError noSpaceItemError(const ParseState& s) {
  if (!s.keepMessages) return s.bareError();
  return noSpaceItemErrorShown(s);
}
}  // namespace

Reply<Unit> skipSpaceItem(ParseState& s) {
  if (noSpaceItemHere(s)) return errorReply<Unit>(false, noSpaceItemError(s));
  auto ws = satisfy(s, isWhitespaceChar);
  if (!ws.emptyError()) return toUnit(std::move(ws));
  return alternated(std::move(ws.error), comment(s));
}

Reply<Unit> skipSpaces(ParseState& s) {
  // Skip-many of skipSpaceItem; runs of whitespace characters are read directly, since only the
  // last, failing attempt leaves anything behind.
  bool consumed = false;
  for (;;) {
    while (!s.atEnd() && isWhitespaceChar(s.peek())) {
      s.advance();
      consumed = true;
    }
    // Built in place: this is the end of almost every token.
    if (noSpaceItemHere(s))
      return Reply<Unit>{consumed ? Outcome::ConsumedOk : Outcome::EmptyOk, Unit{}, noSpaceItemError(s)};
    auto r = skipSpaceItem(s);
    if (r.outcome == Outcome::ConsumedOk) {
      consumed = true;
      continue;
    }
    if (r.outcome == Outcome::EmptyError) return okReply<Unit>(consumed, Unit{}, std::move(r.error));
    return r;
  }
}

Reply<Unit> skipSpaces1(ParseState& s) { return seqRun(s, skipSpaceItem, skipSpaces); }

// ---- punctuation ----

Reply<Unit> pipeToken(ParseState& s) {
  return seqRun(s, skipSpaces, [](ParseState& t) { return charUnit(t, U'|'); });
}

namespace {
// A run of whitespace characters from the state on, scanned with the position in locals: where
// it ends and the position there. Where it ends before a "#", a comment follows, which the
// general way reads.
struct SpaceRun {
  const char32_t* stop;
  std::int64_t line, column;
  bool beforeComment(const ParseState& s) const { return stop != s.end && *stop == U'#'; }
  bool before(const ParseState& s, char32_t c) const { return stop != s.end && *stop == c; }
  void moveTo(ParseState& s) const {
    s.cur = stop;
    s.line = line;
    s.column = column;
  }
};
SpaceRun scanSpaceRun(const ParseState& s) {
  SpaceRun run{s.cur, s.line, s.column};
  while (run.stop != s.end && isWhitespaceChar(*run.stop)) ParseState::moveOver(*run.stop++, run.line, run.column);
  return run;
}

// The character where the state is (one that is neither a tab nor a line feed), then ws: what the
// sequence of a token that read the character and the whitespace after it gives.
Reply<Unit> charThenSpaces(ParseState& s) {
  s.cur += 1;
  s.column += 1;
  auto spaces = skipSpaces(s);
  spaces.outcome = spaces.ok() ? Outcome::ConsumedOk : Outcome::ConsumedError;
  return spaces;
}

// try(ws c), then ws.
Reply<Unit> backtrackedLexeme(ParseState& s, char32_t c) {
  if (!s.keepMessages) {
    // A run that shows no errors needs only the outcome. Where no comment interrupts the leading
    // whitespace, the unit fails without consuming, the state restored, unless c follows it.
    const SpaceRun ws = scanSpaceRun(s);
    if (!ws.beforeComment(s)) {
      if (!ws.before(s, c)) return Reply<Unit>{Outcome::EmptyError, std::nullopt, s.bareError()};
      ws.moveTo(s);
      return charThenSpaces(s);
    }
  }
  auto head = tryRun(s, [c](ParseState& st) {
    return seqRun(st, skipSpaces, [c](ParseState& t) { return charUnit(t, c); });
  });
  if (!head.ok()) return head;
  return sequencedWith(head, [&s] { return skipSpaces(s); });
}
// c, then ws.
Reply<Unit> openLexeme(ParseState& s, char32_t c) {
  return seqRun(s, [c](ParseState& t) { return charUnit(t, c); }, skipSpaces);
}
// ws, then c (never a tab or a line feed), not backtracked.
Reply<Unit> closeLexeme(ParseState& s, char32_t c) {
  if (!s.keepMessages) {
    // A run that shows no errors needs only the outcome: where no comment interrupts the
    // whitespace, c follows it or the sequence fails there, as consumed as the whitespace was.
    const SpaceRun ws = scanSpaceRun(s);
    if (!ws.beforeComment(s)) {
      const bool spaced = ws.stop != s.cur;
      ws.moveTo(s);
      if (s.atEnd() || s.peek() != c)
        return Reply<Unit>{spaced ? Outcome::ConsumedError : Outcome::EmptyError, std::nullopt, s.bareError()};
      s.cur += 1;
      s.column += 1;
      return Reply<Unit>{Outcome::ConsumedOk, Unit{}, s.bareError()};
    }
  }
  return seqRun(s, skipSpaces, [c](ParseState& t) { return charUnit(t, c); });
}
}  // namespace

Reply<Unit> equalsToken(ParseState& s) { return backtrackedLexeme(s, U'='); }
Reply<Unit> questionToken(ParseState& s) { return backtrackedLexeme(s, U'?'); }
Reply<Unit> colonToken(ParseState& s) {
  return tryRun(s, [](ParseState& st) { return backtrackedLexeme(st, U':'); });
}
Reply<Unit> closeBracketToken(ParseState& s) { return closeLexeme(s, U']'); }
Reply<Unit> openBraceToken(ParseState& s) { return openLexeme(s, U'{'); }
Reply<Unit> commaToken(ParseState& s) { return openLexeme(s, U','); }
Reply<Unit> openBracketToken(ParseState& s) { return openLexeme(s, U'['); }
Reply<Unit> openParenToken(ParseState& s) { return openLexeme(s, U'('); }
Reply<Unit> semicolonLexeme(ParseState& s) { return closeLexeme(s, U';'); }
Reply<char32_t> dotChar(ParseState& s) { return charToken(s, U'.'); }
Reply<char32_t> closeBraceToken(ParseState& s) { return charToken(s, U'}'); }
Reply<char32_t> closeParenToken(ParseState& s) { return charToken(s, U')'); }
Reply<char32_t> semicolonChar(ParseState& s) { return charToken(s, U';'); }

// ---- keywords ----

Reply<Unit> keywordReturn(ParseState& s) { return wordKeyword(s, kReturnText); }
Reply<Unit> keywordIn(ParseState& s) { return wordKeyword(s, kInText); }
Reply<Unit> keywordRun(ParseState& s) { return wordKeyword(s, kRunText); }
Reply<Unit> keywordCalc(ParseState& s) { return wordKeyword(s, kCalcText); }
Reply<Unit> keywordWith(ParseState& s) { return wordKeyword(s, kWithText); }
Reply<Unit> keywordDef(ParseState& s) { return wordKeyword(s, kDefText); }
Reply<Unit> keywordDefStar(ParseState& s) { return wordKeyword(s, kDefStarText); }
Reply<Unit> keywordFun(ParseState& s) { return wordKeyword(s, kFunText); }
Reply<Unit> keywordFrom(ParseState& s) { return wordKeyword(s, kFromText); }
Reply<Unit> keywordAnd(ParseState& s) {
  if (!s.keepMessages) {
    // A run that shows no errors needs only the outcome. Where no comment interrupts the leading
    // whitespace, the unit succeeds exactly where "and" follows it with a whitespace character
    // or a "#" after it; else it fails without consuming, the state restored.
    const SpaceRun ws = scanSpaceRun(s);
    if (!ws.beforeComment(s)) {
      const std::u32string_view rest(ws.stop, static_cast<std::size_t>(s.end - ws.stop));
      const std::size_t n = kAndText.size();
      if (rest.size() <= n || rest.compare(0, n, kAndText) != 0 || (!isWhitespaceChar(rest[n]) && rest[n] != U'#'))
        return Reply<Unit>{Outcome::EmptyError, std::nullopt, s.bareError()};
      ws.moveTo(s);
      s.cur += n;
      s.column += static_cast<std::int64_t>(n);
      auto spaces = skipSpaces(s);
      spaces.outcome = spaces.ok() ? Outcome::ConsumedOk : Outcome::ConsumedError;
      return spaces;
    }
  }
  return tryRun(s, [](ParseState& st) {
    return seqRun(st, skipSpaces, [](ParseState& t) { return wordKeyword(t, kAndText); });
  });
}
Reply<Unit> keywordDo(ParseState& s) { return literalText(s, kDoText); }
Reply<Unit> keywordImport(ParseState& s) { return literalText(s, kImportText); }
Reply<Unit> assignToken(ParseState& s) { return literalText(s, kAssignText); }
Reply<Unit> percentToken(ParseState& s) { return literalText(s, kPercentText); }
Reply<Unit> parenOpenKeyword(ParseState& s) {
  return seqRun(s, [](ParseState& t) { return literalText(t, kParenOpenText); }, skipSpaces);
}
Reply<Unit> parenCloseToken(ParseState& s) {
  return seqRun(s, skipSpaces, [](ParseState& t) { return literalText(t, kParenCloseText); });
}
Reply<Unit> semicolonToken(ParseState& s) { return literalText(s, kSemicolonText); }

bool recStartsIdentifier(const ParseState& s) {
  std::u32string_view rest = s.rest();
  if (rest.size() < 4 || rest.substr(0, 3) != kRecText) return false;
  char32_t next = rest[3];
  return isUnicodeLetterOrNumber(next) || isIdentRestSymbol(next);
}

Reply<bool> recPrefix(ParseState& s) {
  if (recStartsIdentifier(s)) return okReply<bool>(false, false, s.bareError());
  auto r = tryRun(s, [](ParseState& st) {
    return seqRun(st, [](ParseState& t) { return literalToken(t, kRecText); }, skipSpaces);
  });
  if (r.ok()) return okReply<bool>(r.consumed(), true, std::move(r.error));
  return alternated(std::move(r.error), okReply<bool>(false, false, s.bareError()));
}

// ---- end of input ----

Reply<Unit> endOfScript(ParseState& s) { return seqRun(s, skipSpaces, endOfInput); }

// ---- identifiers, words and numbers ----

Reply<char32_t> identStartChar(ParseState& s) {
  auto letter = labelled(satisfy(s, isUnicodeLetter), "letter");
  if (!letter.emptyError()) return letter;
  return alternated(std::move(letter.error), satisfy(s, isIdentStartSymbol));
}

Reply<char32_t> identRestChar(ParseState& s) {
  auto letter = labelled(satisfy(s, isUnicodeLetterOrNumber), "letter or digit");
  if (!letter.emptyError()) return letter;
  return alternated(std::move(letter.error), satisfy(s, isIdentRestSymbol));
}

namespace {
bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
// The ASCII characters that may go on a name: letters, digits, "-", "_" and "'".
constexpr auto kAsciiIdentRest = [] {
  std::array<bool, 128> t{};
  for (char32_t c = 0; c < 128; ++c)
    t[c] = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
           c == U'_' || c == U'\'';
  return t;
}();
bool isAsciiIdentRest(char32_t c) { return c < 128 && kAsciiIdentRest[c]; }

// What `identRestChar` fails with where the next character is an ASCII one that cannot go on
// a name, or at the end: the labelled letter test's failure merged with the symbol test's.
[[gnu::noinline]] ParseError identRestFailureShown(const ParseState& s) {
  ParseError e = s.atEnd() ? s.errorWith(MsgKind::SysUnExpect, "") : s.errorWithChar(MsgKind::SysUnExpect, s.peek());
  ParseMessage met = e.messages[0];
  e.messages.pushFront(ParseMessage(MsgKind::Expect, "letter or digit"));
  e.messages.push_back(met);
  return e;
}
// A run that shows no errors makes the bare error in place.
inline ParseError identRestFailure(const ParseState& s) {
  if (!s.keepMessages) return s.bareError();
  return identRestFailureShown(s);
}

// Reads the ASCII characters of a name as the characters of a std::string, so that the string
// is made from them at once (no room filled first and written again).
struct NarrowingReader {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;
  const char32_t* at;
  char operator*() const { return static_cast<char>(*at); }
  NarrowingReader& operator++() {
    ++at;
    return *this;
  }
  NarrowingReader operator++(int) {
    NarrowingReader before = *this;
    ++at;
    return before;
  }
  friend bool operator==(NarrowingReader a, NarrowingReader b) { return a.at == b.at; }
};

// A name of ASCII characters that ends at `stop`, read directly, with the hint the general loop
// would leave. No character of such a name is a tab or a line feed, so each moves one column on.
// Its own function, so that the reply is built where the caller wants it instead of being copied
// there.
Reply<std::string> asciiIdentifier(ParseState& s, const char32_t* stop) {
  const char32_t* begin = s.cur;
  s.cur = stop;
  s.column += stop - begin;
  Reply<std::string> out{Outcome::ConsumedOk, std::nullopt, identRestFailure(s)};
  out.value.emplace(NarrowingReader{begin}, NarrowingReader{stop});
  return out;
}

// Any name that is not all ASCII, and the failures where none begins: the characters are read
// one at a time by the character tests. Out of line, so that the common name takes none of its
// room.
[[gnu::noinline]] Reply<std::string> generalIdentifier(ParseState& s);
}  // namespace

const char32_t* asciiNameEnd(const ParseState& s) {
  if (s.atEnd() || !(isAsciiLetter(s.peek()) || s.peek() == U'_')) return nullptr;
  const char32_t* stop = s.cur + 1;
  while (stop != s.end && isAsciiIdentRest(*stop)) ++stop;
  return stop == s.end || *stop < 0x80 ? stop : nullptr;
}

std::string asciiText(const char32_t* from, const char32_t* to) {
  return std::string(NarrowingReader{from}, NarrowingReader{to});
}

Reply<std::string> identifier(ParseState& s) {
  if (!s.atEnd() && (isAsciiLetter(s.peek()) || s.peek() == U'_')) {
    // A name that goes on past ASCII is read again by the general loop.
    const char32_t* stop = s.cur + 1;
    while (stop != s.end && isAsciiIdentRest(*stop)) ++stop;
    if (stop == s.end || *stop < 0x80) return asciiIdentifier(s, stop);
  } else if (!s.keepMessages && (s.atEnd() || s.peek() < 0x80)) {
    // No name begins here, and a run that shows no errors needs only that: an empty failure.
    return Reply<std::string>{Outcome::EmptyError, std::nullopt, s.bareError()};
  }
  return generalIdentifier(s);
}

namespace {
Reply<std::string> generalIdentifier(ParseState& s) {
  auto first = identStartChar(s);
  if (!first.ok()) return failAs<std::string>(std::move(first));
  std::string text;
  appendUtf8(text, *first.value);
  for (;;) {
    while (!s.atEnd()) {
      char32_t c = s.peek();
      bool asciiRest = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                       isIdentRestSymbol(c);
      if (!asciiRest) break;
      text += static_cast<char>(c);
      s.advance();
    }
    auto r = identRestChar(s);
    if (r.outcome == Outcome::ConsumedOk) {
      appendUtf8(text, *r.value);
      continue;
    }
    // identRestChar consumes whenever it succeeds; its empty failure ends the name.
    return sequenced(first, okReply<std::string>(false, std::move(text), std::move(r.error)));
  }
}
}  // namespace

Reply<std::string> identifierToken(ParseState& s) {
  auto r = identifier(s);
  labelInPlace(r, "identifier");
  return r;
}

Reply<char32_t> letterOrDigit(ParseState& s) { return satisfy(s, isUnicodeLetterOrNumber); }

Reply<char32_t> wordChar(ParseState& s) {
  auto r = labelled(letterOrDigit(s), "letter or digit");
  if (!r.emptyError()) return r;
  return alternated(std::move(r.error), charToken(s, U'_'));
}

Reply<std::string> dollarWordText(ParseState& s) {
  return mapP(many1P(wordChar), [](std::vector<char32_t> cs) {
    std::string out;
    for (char32_t c : cs) appendUtf8(out, c);
    return out;
  })(s);
}

Reply<char32_t> digitChar(ParseState& s) {
  return labelled(satisfy(s, [](char32_t c) { return c >= U'0' && c <= U'9'; }), "digit");
}

namespace {
// One or more digits, read directly: the text of them in the input. The errors are those of
// one or more `digitChar`: its labelled failure where the digits end.
Reply<std::u32string_view> digitRun(ParseState& s) {
  const char32_t* begin = s.cur;
  const char32_t* stop = begin;
  while (stop != s.end && *stop >= U'0' && *stop <= U'9') ++stop;
  s.cur = stop;
  s.column += s.cur - begin;  // digits move one column on each
  if (!s.keepMessages) {
    // A run that shows no errors: the bare error, without the label.
    if (s.cur == begin) return Reply<std::u32string_view>{Outcome::EmptyError, std::nullopt, s.bareError()};
    return Reply<std::u32string_view>{Outcome::ConsumedOk,
                                      std::u32string_view(begin, static_cast<std::size_t>(s.cur - begin)),
                                      s.bareError()};
  }
  ParseError e = s.atEnd() ? s.errorWith(MsgKind::SysUnExpect, "") : s.errorWithChar(MsgKind::SysUnExpect, s.peek());
  setExpect(e, ParseMessage(MsgKind::Expect, "digit"));
  if (s.cur == begin) return errorReply<std::u32string_view>(false, std::move(e));
  return okReply<std::u32string_view>(true, std::u32string_view(begin, static_cast<std::size_t>(s.cur - begin)),
                                      std::move(e));
}
}  // namespace

Reply<std::u32string> digitsToken(ParseState& s) {
  return mapP(digitRun, [](std::u32string_view digits) { return std::u32string(digits); })(s);
}

std::int64_t digitsValue(std::u32string_view digits) {
  std::uint64_t acc = 0;
  for (char32_t c : digits) acc = acc * 10 + static_cast<std::uint64_t>(static_cast<std::int64_t>(c) - 48);
  return static_cast<std::int64_t>(acc);
}

Reply<std::int64_t> numberLiteral(ParseState& s) {
  if (!s.keepMessages) {
    // A run that shows no errors: up to 18 digits are read and folded at once (they cannot pass
    // the largest value); more are read below, where one may be out of range.
    const char32_t* stop = s.cur;
    while (stop != s.end && *stop >= U'0' && *stop <= U'9') ++stop;
    const auto length = static_cast<std::size_t>(stop - s.cur);
    if (length == 0) return Reply<std::int64_t>{Outcome::EmptyError, std::nullopt, s.bareError()};
    if (length <= 18) {
      std::uint64_t acc = 0;
      for (const char32_t* at = s.cur; at != stop; ++at) acc = acc * 10 + static_cast<std::uint64_t>(*at - U'0');
      s.cur = stop;
      s.column += static_cast<std::int64_t>(length);  // digits move one column on each
      return Reply<std::int64_t>{Outcome::ConsumedOk, static_cast<std::int64_t>(acc), s.bareError()};
    }
  }
  const ParseState start = s;
  auto r = digitRun(s);
  if (!r.ok()) return failAs<std::int64_t>(std::move(r));
  std::u32string_view digits = *r.value;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t acc = 0;
  // Up to 18 digits cannot pass the largest value (it has 19): no test on the way.
  if (digits.size() <= 18) {
    for (char32_t c : digits) acc = acc * 10 + static_cast<std::uint64_t>(c - U'0');
    return Reply<std::int64_t>{r.outcome, static_cast<std::int64_t>(acc), std::move(r.error)};
  }
  for (char32_t c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - U'0');
    if (acc > (kMax - d) / 10) {
      if (!s.keepMessages) return errorReply<std::int64_t>(true, start.bareError());
      return errorReply<std::int64_t>(true, start.errorWith(MsgKind::Message, "number literal " + encodeUtf8(digits) +
                                                                                  " is out of range (the largest is " +
                                                                                  std::to_string(kMax) + ")"));
    }
    acc = acc * 10 + d;
  }
  return Reply<std::int64_t>{r.outcome, static_cast<std::int64_t>(acc), std::move(r.error)};
}

// ---- string literals ----

char32_t escapeChar(char32_t c) {
  switch (c) {
    case U'n': return U'\n';
    case U'r': return U'\r';
    case U't': return U'\t';
    default: return c;
  }
}

namespace {

Reply<char32_t> doubleQuotedChar(ParseState& s) {
  auto bs = charToken(s, U'\\');
  if (bs.ok()) {
    auto c = sequenced(bs, anyChar(s));
    if (c.ok()) *c.value = escapeChar(*c.value);
    return c;
  }
  if (!bs.emptyError()) return bs;
  return alternated(std::move(bs.error), satisfy(s, notDoubleQuote));
}

// "$" for ''$, or the two quotes for '''.
Reply<std::u32string> dollarEscape(ParseState& s) {
  auto dollar = charToken(s, U'$');
  if (dollar.ok()) return okReply<std::u32string>(true, U"$", std::move(dollar.error));
  if (!dollar.emptyError()) return failAs<std::u32string>(std::move(dollar));
  auto quote = alternated(std::move(dollar.error), charToken(s, U'\''));
  if (!quote.ok()) return failAs<std::u32string>(std::move(quote));
  return Reply<std::u32string>{quote.outcome, std::u32string(kIndentedQuote), std::move(quote.error)};
}

Reply<std::u32string> indentedStringPiece(ParseState& s) {
  auto plain = satisfy(s, notApostrophe);
  if (plain.ok()) return okReply<std::u32string>(true, std::u32string(1, *plain.value), std::move(plain.error));
  ParseError err = std::move(plain.error);
  auto single = tryRun(s, [](ParseState& st) {
    auto q = charToken(st, U'\'');
    if (!q.ok()) return failAs<std::u32string>(std::move(q));
    auto c = sequenced(q, satisfy(st, notApostrophe));
    if (!c.ok()) return failAs<std::u32string>(std::move(c));
    return Reply<std::u32string>{c.outcome, std::u32string{U'\'', *c.value}, std::move(c.error)};
  });
  if (!single.emptyError()) return alternated(std::move(err), std::move(single));
  mergeErrorInto(err, std::move(single.error));
  auto escape = tryRun(s, [](ParseState& st) {
    return seqRun(st, [](ParseState& t) { return literalToken(t, kIndentedQuote); }, dollarEscape);
  });
  return alternated(std::move(err), std::move(escape));
}

}  // namespace

namespace {

// Zero or more `piece`, their texts appended to `out`. Runs of characters that `plain` accepts
// are read directly (each would be a piece of its own), since only the last, failing attempt of
// a repetition leaves anything behind.
template <class Plain, class Piece>
Reply<Unit> manyPieces(ParseState& s, std::u32string& out, Plain plain, Piece piece) {
  bool consumed = false;
  for (;;) {
    {
      // The run is scanned with the cursor and the position in locals and appended at once.
      const char32_t* from = s.cur;
      const char32_t* at = from;
      std::int64_t line = s.line, column = s.column;
      while (at != s.end && plain(*at)) ParseState::moveOver(*at++, line, column);
      if (at != from) {
        out.append(from, at);
        s.cur = at;
        s.line = line;
        s.column = column;
        consumed = true;
      }
    }
    auto r = piece(s);
    if (r.outcome == Outcome::ConsumedOk) {
      out += *r.value;
      consumed = true;
      continue;
    }
    if (r.outcome == Outcome::ConsumedError) return errorReply<Unit>(true, std::move(r.error));
    return okReply<Unit>(consumed, Unit{}, std::move(r.error));
  }
}

// open, the pieces, close; the text of the pieces.
template <class Open, class Plain, class Piece, class Close>
Reply<std::u32string> delimited(ParseState& s, Open open, Plain plain, Piece piece, Close close) {
  auto o = open(s);
  if (!o.ok()) return failAs<std::u32string>(std::move(o));
  std::u32string text;
  auto body = sequenced(o, manyPieces(s, text, plain, piece));
  if (!body.ok()) return failAs<std::u32string>(std::move(body));
  auto c = sequenced(body, close(s));
  if (!c.ok()) return failAs<std::u32string>(std::move(c));
  return Reply<std::u32string>{c.outcome, std::move(text), std::move(c.error)};
}

}  // namespace

Reply<std::u32string> doubleQuotedString(ParseState& s) {
  if (!s.keepMessages && !s.atEnd() && s.peek() == U'"') {
    // A run that shows no errors: a literal without escapes is its characters up to the closing
    // quote, read at once (with the position in locals). Any other is read piece by piece below.
    const char32_t* from = s.cur + 1;
    const char32_t* at = from;
    std::int64_t line = s.line, column = s.column + 1;
    while (at != s.end && *at != U'"' && *at != U'\\') ParseState::moveOver(*at++, line, column);
    if (at != s.end && *at == U'"') {
      Reply<std::u32string> out{Outcome::ConsumedOk, std::u32string(from, at), s.bareError()};
      s.cur = at + 1;
      s.line = line;
      s.column = column + 1;
      return out;
    }
  }
  auto quote = [](ParseState& st) { return charToken(st, U'"'); };
  return delimited(
      s, quote, [](char32_t c) { return c != U'"' && c != U'\\'; }, doubleQuotedChar, quote);
}

Reply<std::u32string> indentedString(ParseState& s) {
  auto quotes = [](ParseState& st) { return literalToken(st, kIndentedQuote); };
  auto r = delimited(s, quotes, notApostrophe, indentedStringPiece, quotes);
  if (r.ok()) *r.value = stripIndent(*r.value);
  return r;
}

Reply<std::u32string> stringLiteralText(ParseState& s) {
  auto dq = doubleQuotedString(s);
  if (!dq.emptyError()) return dq;
  return alternated(std::move(dq.error), indentedString(s));
}

std::u32string stripIndent(std::u32string_view input) {
  struct Line {
    std::size_t indent;
    std::u32string_view rest;
  };
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t nl = input.find(U'\n', pos);
    std::size_t stop = nl == std::u32string_view::npos ? input.size() : nl;
    std::u32string_view line = input.substr(pos, stop - pos);
    std::size_t n = 0;
    while (n < line.size() && isUnicodeSpace(line[n])) ++n;
    lines.push_back(Line{n, line.substr(n)});
    pos = nl == std::u32string_view::npos ? input.size() : nl + 1;
  }
  std::size_t common = 10000;
  for (const auto& l : lines)
    if (!l.rest.empty()) common = std::min(common, l.indent);
  std::u32string out;
  bool started = false;
  for (const auto& l : lines) {
    if (l.rest.empty()) {
      if (started) out += U'\n';
      continue;
    }
    started = true;
    if (l.indent > common) out.append(l.indent - common, U' ');
    out += l.rest;
    out += U'\n';
  }
  return out;
}

// ---- path segments ----

Reply<std::u32string> pathSegmentText(ParseState& s) {
  auto notTerminator = [](char32_t c) { return !isPathTerminator(c); };
  auto first = satisfy(s, notTerminator);
  if (!first.ok()) return failAs<std::u32string>(std::move(first));
  std::u32string text(1, *first.value);
  while (!s.atEnd() && notTerminator(s.peek())) {
    text += s.peek();
    s.advance();
  }
  ParseError stop = s.atEnd() ? s.errorWith(MsgKind::SysUnExpect, "") : s.errorWithChar(MsgKind::SysUnExpect, s.peek());
  return sequenced(first, okReply<std::u32string>(false, std::move(text), std::move(stop)));
}

}  // namespace zarn::script
