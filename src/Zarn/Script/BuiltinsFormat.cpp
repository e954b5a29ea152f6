#include "src/Zarn/Script/BuiltinsFormat.hpp"

#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/Parsec.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRender.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {

namespace {

constexpr std::u32string_view kCloseBraces = U"}}";

// The message of a placeholder left open: the position after the last character of the template.
std::string unclosedPlaceholderMessage(std::string_view text) {
  const std::string sourceName = kFormatSourceName;
  std::u32string chars = decodeUtf8(text);
  ParseState s(chars, &sourceName);
  while (!s.atEnd()) s.advance();
  ParseError e = s.errorWith(MsgKind::SysUnExpect, "");
  e.messages.push_back(ParseMessage::ofLiteral(MsgKind::Expect, kCloseBraces));
  e.pos.sourceName = sourceName;
  return showParseError(e);
}

// Walks a template: `literal(text)` for the text in front of the first placeholder and after
// each one, `placeholder(name)` for each placeholder, in template order. "{{" and "}}" are
// ASCII, and no byte of a multi-byte UTF-8 sequence is, so the template is split on its bytes;
// code points matter only for the position of a failure. Whether every placeholder is closed
// (on false, the calls made so far cover only the text in front of the open one).
template <class OnLiteral, class OnPlaceholder>
bool walkTemplate(std::string_view text, OnLiteral literal, OnPlaceholder placeholder) {
  std::size_t at = 0;
  while (true) {
    std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      literal(text.substr(at));
      return true;
    }
    literal(text.substr(at, open - at));
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    placeholder(text.substr(open + 2, close - open - 2));
    at = close + 2;
  }
}

// The display text of a value, forced first. Texts and integers, what templates are mostly
// filled with, are read off the forced node; every other value goes through the display
// pattern, which gives the same text for these two.
MatchResult<std::string> displayText(const Term& value) {
  // Where only memo cells stand in the way, the text is read off the innermost layer, without
  // building the annotations of the layers passed.
  if (std::optional<Term> layer = forcedLayerThroughMemos(value))
    if (const auto* node = layer->unMu().attachNode.getIf<TermNode::Atom>()) {
      if (const auto* s = std::get_if<Atom::S>(&node->atom.v))
        return MatchResult<std::string>(std::in_place_index<1>, s->text);
      if (const auto* i = std::get_if<Atom::I>(&node->atom.v))
        return MatchResult<std::string>(std::in_place_index<1>, std::to_string(i->value));
    }
  Term forced = forceTerm(value);
  if (const auto* node = forced.unMu().attachNode.getIf<TermNode::Atom>()) {
    if (const auto* s = std::get_if<Atom::S>(&node->atom.v)) return MatchResult<std::string>(std::in_place_index<1>, s->text);
    if (const auto* i = std::get_if<Atom::I>(&node->atom.v))
      return MatchResult<std::string>(std::in_place_index<1>, std::to_string(i->value));
  }
  return matchPattern(renderPattern(), forced)();
}

}  // namespace

bool appendDisplayText(const Term& value, std::string& out, TermError& error) {
  auto appendAtom = [&out](const Term& t) {
    const auto* node = t.unMu().attachNode.getIf<TermNode::Atom>();
    if (!node) return false;
    if (const auto* s = std::get_if<Atom::S>(&node->atom.v)) {
      out.append(s->text);
      return true;
    }
    if (const auto* i = std::get_if<Atom::I>(&node->atom.v)) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i->value);
      out.append(digits, end);
      return true;
    }
    return false;
  };
  if (std::optional<Term> layer = forcedLayerThroughMemos(value))
    if (appendAtom(*layer)) return true;
  Term forced = forceTerm(value);
  if (appendAtom(forced)) return true;
  MatchResult<std::string> r = matchPattern(renderPattern(), forced)();
  if (r.index() == 0) {
    error = std::get<0>(std::move(r));
    return false;
  }
  out.append(std::get<1>(r));
  return true;
}

Term formatMissingTerm(std::string_view name) {
  return customErrorTerm("Missing format variable '" + std::string(name) + "'");
}

Term formatUnclosedTerm(const SplitTemplate& t) { return customErrorTerm(unclosedPlaceholderMessage(t.text)); }

namespace {

std::shared_ptr<const SplitTemplate> parseTemplate(std::string text) {
  auto t = std::make_shared<SplitTemplate>();
  t->text = std::move(text);
  bool first = true;
  t->closed = walkTemplate(
      t->text,
      [&](std::string_view literal) {
        t->literalBytes += literal.size();
        if (first) t->prefix = literal;
        else t->pieces.back().literal = literal;
        first = false;
      },
      [&](std::string_view name) { t->pieces.push_back(SplitTemplate::Piece{name, std::string_view()}); });
  if (t->pieces.size() <= SplitTemplate::kMarked)
    for (std::size_t i = 0; i < t->pieces.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (t->pieces[j].name == t->pieces[i].name) {
          t->pieces[i].earlier = j;
          break;
        }
  return t;
}

// What running formatBuiltin's action on the template and these variables yields, now: each
// placeholder's entry is looked up and rendered in template order, the first failure is the
// result, and a name with no entry fails once the placeholders before it are rendered.
Term formatParsed(const SplitTemplate& t, const DictEntries& variables) {
  if (!t.closed) return formatUnclosedTerm(t);
  std::string out;
  out.reserve(t.literalBytes);
  out.append(t.prefix);
  TermError error;
  const std::vector<DictEntries::value_type>& all = variables.sorted();
  for (const SplitTemplate::Piece& piece : t.pieces) {
    const DictEntries::value_type* it = DictEntries::findIn(all, piece.name);
    if (it == all.data() + all.size()) return formatMissingTerm(piece.name);
    if (!appendDisplayText(it->second, out, error)) return errorTerm(std::move(error));
    out.append(piece.literal);
  }
  return atomTerm(Atom{Atom::S{std::move(out)}});
}

// What filling needs of the arguments, taken when the builtin is applied: the template and,
// for each placeholder in template order up to the first whose name has no entry, its entry's
// value and the literal after it. Taking just these leaves the dictionary itself uncopied.
struct FormatFill {
  std::string text;  // the template; the literals below point into it
  bool closed = true;
  std::string_view prefix;
  struct Slot {
    Term value;
    std::string_view literal;
  };
  std::vector<Slot> slots;
  std::string missing;  // the first name with no entry, if `hasMissing`
  bool hasMissing = false;
  std::size_t literalBytes = 0;
};

Term fill(const FormatFill& f) {
  if (!f.closed) return customErrorTerm(unclosedPlaceholderMessage(f.text));
  std::string out;
  out.reserve(f.literalBytes);
  out.append(f.prefix);
  for (const FormatFill::Slot& slot : f.slots) {
    MatchResult<std::string> rendered = displayText(slot.value);
    if (rendered.index() == 0) return errorTerm(std::get<0>(std::move(rendered)));
    out.append(std::get<1>(rendered));
    out.append(slot.literal);
  }
  if (f.hasMissing) return customErrorTerm("Missing format variable '" + f.missing + "'");
  return atomTerm(Atom{Atom::S{std::move(out)}});
}

}  // namespace

std::variant<std::string, FormatTemplate> formatTemplateParser(std::string_view text) {
  FormatTemplate t;
  bool closed = walkTemplate(
      text,
      [&](std::string_view literal) {
        (t.ftPieces.empty() ? t.ftPrefix : t.ftPieces.back().fpLiteral).assign(literal);
      },
      [&](std::string_view name) { t.ftPieces.push_back(FormatPiece{std::string(name), std::string()}); });
  if (!closed) return unclosedPlaceholderMessage(text);
  return t;
}

namespace {

// Takes what filling `f.text` needs of `variables` into `f`, whose views then point into its
// text: `f` stays where it is until it is filled. Looking entries up forces nothing: every value
// is forced by fill, in template order.
void takeFill(FormatFill& f, const DictEntries& variables) {
  f.closed = walkTemplate(
      f.text,
      [&](std::string_view literal) {
        f.literalBytes += literal.size();
        if (f.hasMissing) return;
        if (f.slots.empty()) f.prefix = literal;
        else f.slots.back().literal = literal;
      },
      [&](std::string_view name) {
        if (f.hasMissing) return;
        auto it = variables.find(name);
        if (it == variables.end()) {
          f.missing = std::string(name);
          f.hasMissing = true;
          return;
        }
        f.slots.push_back(FormatFill::Slot{it->second, std::string_view()});
      });
}

}  // namespace

TermAction formatBuiltin(const std::pair<std::string, Term>& args) {
  auto f = std::make_shared<FormatFill>();
  f->text = args.first;
  takeFill(*f, args.second.unMu().attachNode.getIf<TermNode::Dict>()->entries);
  return [f = std::shared_ptr<const FormatFill>(std::move(f))]() -> Term { return fill(*f); };
}

const TermPattern<Term>& formatVariablesPattern() {
  // A dictionary is taken as the forced value itself; anything else is matched by the
  // dictionary pattern, against the same forcing, for its failure.
  static const TermPattern<Term> p = [] {
    TermPattern<Term> viaDictPattern = fmapPattern(
        [](const std::map<std::string, Term>& entries) { return plainTerm(TermNode::Dict{entries}); },
        dictPattern(anyTerm()));
    return joinPattern(fmapPattern(
        [viaDictPattern](const Term& forced) {
          return forced.unMu().attachNode.getIf<TermNode::Dict>() ? purePattern(forced) : viaDictPattern;
        },
        evalTerm()));
  }();
  return p;
}

namespace {

// The stages of "format", made by hand: each forces its argument and reads a text (a template)
// or a dictionary (the variables) off the forced node; any other argument goes through the
// stage's pattern, which gives its error (and sees the forced term, so nothing runs twice). The
// second stage fills the template at once when applied.
Term fillStage(const std::shared_ptr<const void>& kept, const Term& arg) {
  const auto& parsed = *static_cast<const SplitTemplate*>(kept.get());
  const std::string& text = parsed.text;
  // The entries of a dictionary reached through memo cells only are read off the innermost
  // layer, without building the annotations of the layers passed.
  if (std::optional<Term> layer = forcedLayerThroughMemos(arg))
    if (const auto* dict = layer->unMu().attachNode.getIf<TermNode::Dict>()) return formatParsed(parsed, dict->entries);
  Term forced = forceTerm(arg);
  if (const auto* dict = forced.unMu().attachNode.getIf<TermNode::Dict>()) return formatParsed(parsed, dict->entries);
  MatchResult<Term> r = matchAtOnce(formatVariablesPattern(), forced);
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  return formatBuiltin({text, std::get<1>(r)})();
}

Term formatSecondStage(std::string text) {
  static const RawString label = stageLabel(nextShortName("format"));
  DirectFun second{fillStage, parseTemplate(std::move(text))};
  return builtinFunction(label, TermFun(std::move(second)));
}

// The second stage for a template that the first stage is given: the same value for the same
// template, so the first templates seen keep theirs, shared by every later application to that
// template (a script formats with the same few literal templates again and again), instead of
// one made per application. A slot is filled once, on any thread (the first one published
// wins), and kept for the whole run; a template whose slot holds another, or one longer than
// kMaxKept bytes, gets a stage of its own.
Term keptSecondStage(const std::string& text) {
  constexpr std::size_t kMaxKept = 1024;
  if (text.size() > kMaxKept) return formatSecondStage(text);
  static KeptByText<Term, 64> kept;
  return kept.get(text, [&] { return formatSecondStage(text); });
}

Term formatFirstStage() {
  DirectFun first{[](const std::shared_ptr<const void>&, const Term& arg) -> Term {
                    // A text reached through memo cells only is read without the annotations.
                    Term forced = arg;
                    if (const std::string* text = forcedText(arg, forced)) return keptSecondStage(*text);
                    MatchResult<std::string> r = matchAtOnce(atomPattern<AtomPattern::StringPattern>(), forced);
                    if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
                    return keptSecondStage(std::get<1>(r));
                  },
                  nullptr, nullptr, nullptr, true};
  return builtinFunction(stageLabel("format"), TermFun(std::move(first)));
}

}  // namespace

const SplitTemplate* formatStageTemplate(const TermFun& fn) {
  const auto* direct = fn.target<DirectFun>();
  if (!direct || direct->call != fillStage) return nullptr;
  return static_cast<const SplitTemplate*>(direct->state.get());
}

const BuiltinDef& formatBuiltinDef() {
  static const BuiltinDef d = sharedValueBuiltin("format", formatFirstStage);
  return d;
}

}  // namespace zarn::script
