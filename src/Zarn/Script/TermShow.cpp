/*
 * Appends values of the script language to a string in the constructor notation of Haskell's
 * showsPrec: path roots, atoms, errors, patterns and terms. The printers call one another on a
 * shared output string and pass a precedence down, from which the inner printer decides whether it
 * needs parentheses. Errors and patterns lead into each other, since an error can name the pattern
 * it expected and a pattern can carry an error. Terms are shown through ShowDict records instead,
 * because a term, its annotated layer and its node refer to each other in a ring. Those records
 * are built at first use and then shared by later calls.
 */
#include "src/Zarn/Script/TermShow.hpp"

#include <algorithm>
#include <vector>

#include "codec/Exception.hpp"

namespace zarn::script {

namespace {

// Joins several lambdas into one callable for std::visit, which picks the lambda by the type of
// the alternative held. The visitors here list their alternatives without a catch-all, so a new
// alternative in a variant stops the build until it gets a lambda.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets `Overloaded{...}` take its template arguments from the lambdas, whose types cannot be
// written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Gives the key printer a single signature, so that it can be handed by name to
// showsPrecDefaultMap for the PerSystem node.
void showsSystem(std::string& out, int prec, SystemName s) { vorl::showsPrec(out, prec, s); }

}  // namespace

// ---- Path roots, atom kinds, atoms ----------------------------------------------------------

void showsPrecPathRoot(std::string& out, int prec, const PathRoot& root) {
  // Precedence 11 means that the value stands as an argument of a constructor, so a constructor
  // with arguments of its own must be bracketed there; at 0 to 10 it stands bare. The other
  // printers below that test for 11 follow the same rule.
  showParen(out, prec >= 11, [&] {
    std::visit(Overloaded{
                   [&](const PathRoot::AbsolutePath& r) {
                     out += "AbsolutePath ";
                     showsStringLiteral(out, r.path);
                   },
                   [&](const PathRoot::ComponentRoot& r) {
                     out += "ComponentRoot ";
                     vorl::showsPrecComponentID(out, 11, r.component);
                   },
                   [&](const PathRoot::PackageRoot& r) {
                     out += "PackageRoot ";
                     out += vorl::packageIdToPath(r.package);
                   },
               },
               root.v);
  });
}

// The record is built on the first call, which the language makes safe among threads, and the
// reference stays the same for later calls. The other records held in a local static work alike.
const ShowDict<PathRoot>& pathRootShowDict() {
  static const ShowDict<PathRoot> d = ShowDict<PathRoot>::fromShowsPrec(showsPrecPathRoot);
  return d;
}

void showsPrecAtomPattern(std::string& out, int, AtomPattern kind) {
  // Indexed by the number of the enumerator, so the names must stand in the order of the
  // enumerators' values, starting at 0. A kind without an entry here would read past the end of
  // the table: the ten names cover 0 to 9.
  static const char* const names[] = {"PackagePattern", "SourcePattern",     "PlanPattern",
                                      "ComponentPattern", "IntPattern",      "StringPattern",
                                      "ByteStringPattern", "MetaIDPattern",  "PathPattern",
                                      "AnyAtom"};
  out += names[static_cast<int>(kind)];
}

void showsPrecAtom(std::string& out, int prec, const Atom& atom) {
  showParen(out, prec >= 11, [&] {
    // Alternatives that hold their content through a pointer (plan, component, root, components,
    // out) are followed without a check, so an atom to be shown must have them set.
    std::visit(Overloaded{
                   [&](const Atom::S& a) {
                     out += "S ";
                     showsStringLiteral(out, a.text);
                   },
                   [&](const Atom::I& a) {
                     out += "I ";
                     showsInt(out, 11, a.value);
                   },
                   [&](const Atom::BS& a) {
                     out += "BS ";
                     showsBytesLiteral(out, a.bytes.span());
                   },
                   [&](const Atom::P& a) {
                     out += "P ";
                     // Base64 text is appended bare, without the quotes that a string literal such
                     // as that of `S` gets; it has no characters that would need escaping.
                     out += vorl::encodeBase64Text(a.source);
                   },
                   [&](const Atom::Pl& a) {
                     out += "Pl ";
                     // Only the label identifies the plan in the output; the rest of the plan is
                     // not shown.
                     out += vorl::encodeBase64Text(a.plan->label);
                   },
                   [&](const Atom::PlComponent& a) {
                     out += "PlComponent ";
                     vorl::showsPrecComponentID(out, 0, a.component->label);
                   },
                   [&](const Atom::StandaloneMeta& a) {
                     out += "StandaloneMeta ";
                     out += vorl::encodeBase64Text(a.meta);
                   },
                   [&](const Atom::Path& a) {
                     out += "Path ";
                     // The root is followed by the components, so it is shown at 11 to bracket
                     // itself: an absolute root gives `Path (AbsolutePath ...)` and then the
                     // component list.
                     showsPrecPathRoot(out, 11, *a.root);
                     out += ' ';
                     showsTextList(out, *a.components);
                   },
                   [&](const Atom::Out& a) {
                     out += "Out ";
                     out += a.out->label.str();
                   },
               },
               atom.v);
  });
}

const ShowDict<Atom>& atomShowDict() {
  static const ShowDict<Atom> d = ShowDict<Atom>::fromShowsPrec(showsPrecAtom);
  return d;
}

// ---- Errors ---------------------------------------------------------------------------------

void showsPrecErrorShape(std::string& out, int prec, const ErrorShape& shape) {
  const bool paren = prec >= 11;
  // For shapes that carry fields: the prefix and the fields go inside the parentheses that the
  // precedence asks for. Shapes without fields append their name directly, so `InvalidSource`
  // stays unbracketed even as an argument.
  auto withFields = [&](const char* prefix, auto&& fields) {
    showParen(out, paren, [&] {
      out += prefix;
      fields();
    });
  };
  std::visit(
      Overloaded{
          [&](const ErrorShape::IOError& e) {
            withFields("IOError ", [&] { codec::showsException(out, 11, e.exception); });
          },
          [&](const ErrorShape::CustomError& e) { withFields("CustomError ", [&] { showsStringLiteral(out, e.text); }); },
          [&](const ErrorShape::InvalidShape& e) {
            // The expected pattern brackets itself at 11, which gives for example `InvalidShape
            // (Some FunPattern)`.
            withFields("InvalidShape ", [&] { showsPrecSomePattern(out, 11, e.expected); });
          },
          [&](const ErrorShape::InvalidAtomShape& e) {
            withFields("InvalidAtomShape ", [&] {
              // The expected kind is a plain enumerator, not a SomePattern, so the `Some` and its
              // parentheses are written by hand to read like InvalidShape: `InvalidAtomShape (Some
              // IntPattern)`.
              out += "(Some ";
              showsPrecAtomPattern(out, 11, e.expected);
              out += ')';
            });
          },
          [&](const ErrorShape::InvalidSystemNames& e) {
            withFields("InvalidSystemNames ", [&] { showsTextList(out, e.names); });
          },
          [&](const ErrorShape::NotAField& e) {
            withFields("NotAField ", [&] {
              // The name that was looked up comes first, then the names that were there to choose
              // from. UndefinedVariable and MissingCase keep the same order.
              showsStringLiteral(out, e.field);
              out += ' ';
              showsTextList(out, e.present);
            });
          },
          [&](const ErrorShape::InvalidFormat& e) { withFields("InvalidFormat ", [&] { showsStringLiteral(out, e.text); }); },
          [&](const ErrorShape::ExcessStructFields& e) {
            withFields("ExcessStructFields ", [&] { showsTextList(out, e.fields); });
          },
          [&](const ErrorShape::UndefinedVariable& e) {
            withFields("UndefinedVariable ", [&] {
              showsStringLiteral(out, e.name);
              out += ' ';
              showsTextList(out, e.inScope);
            });
          },
          [&](const ErrorShape::NonExistentField& e) {
            withFields("NonExistentField ", [&] { showsStringLiteral(out, e.field); });
          },
          [&](const ErrorShape::InvalidSource&) { out += "InvalidSource"; },
          [&](const ErrorShape::InvalidEnvironment&) { out += "InvalidEnvironment"; },
          [&](const ErrorShape::InvalidPath&) { out += "InvalidPath"; },
          [&](const ErrorShape::InvalidPlanStructure&) { out += "InvalidPlanStructure"; },
          [&](const ErrorShape::MissingCase& e) {
            withFields("MissingCase ", [&] {
              showsStringLiteral(out, e.tag);
              out += ' ';
              showsTextList(out, e.cases);
            });
          },
      },
      shape.v);
}

// Starts at precedence 0, so the outermost constructor has no parentheses: `InvalidShape (Some
// FunPattern)`, not the whole in brackets.
std::string showErrorShape(const ErrorShape& shape) {
  std::string out;
  showsPrecErrorShape(out, 0, shape);
  return out;
}

const ShowDict<ErrorShape>& errorShapeShowDict() {
  static const ShowDict<ErrorShape> d = ShowDict<ErrorShape>::fromShowsPrec(showsPrecErrorShape);
  return d;
}

// Shows the entry as a tuple without spaces, label, start, end. The commas already separate the
// parts, so the positions are shown at precedence 0.
void showsTraceEntry(std::string& out, const TraceEntry& entry) {
  out += '(';
  showsStringLiteral(out, entry.label);
  out += ',';
  showsPrec(out, 0, entry.start);
  out += ',';
  showsPrec(out, 0, entry.end);
  out += ')';
}

void showsPrecTermError(std::string& out, int prec, const TermError& error) {
  showParen(out, prec >= 11, [&] {
    out += "TermError ";
    showsInt(out, 11, error.depth);
    out += ' ';
    showsListWith(out, error.trace, showsTraceEntry);
    out += ' ';
    // As the last argument of `TermError`, a shape with fields is bracketed, as in `(InvalidShape
    // (Some FunPattern))`, while one without fields, such as `InvalidSource`, is not.
    showsPrecErrorShape(out, 11, error.shape);
  });
}

std::string showTermError(const TermError& error) {
  std::string out;
  showsPrecTermError(out, 0, error);
  return out;
}

const ShowDict<TermError>& termErrorShowDict() {
  static const ShowDict<TermError> d = ShowDict<TermError>::fromShowsPrec(showsPrecTermError);
  return d;
}

// ---- Patterns -------------------------------------------------------------------------------

namespace {

// The composite patterns being shown, outermost first: a pattern met again below itself is a
// cycle and shows as a placeholder instead of recursing without end.
using ShowPath = std::vector<const void*>;

// Declared ahead because patterns and struct chains recurse into each other.
void showsPattern(std::string& out, const PatternNode& p, ShowPath& path);

// Shows a struct pattern's chain from the inside out: `rest` is written before the link's own
// field, so the outermost link comes last. A field `a` of AnyTerm on an empty chain gives
// `(NilPattern :+ (a,AnyTerm))`; a further field `b` around it gives `((NilPattern :+ (a,AnyTerm))
// :+ (b,AnyTerm))`. Links are not entered in `path`, only the patterns they hold, so a chain must
// itself come to an end.
void showsChain(std::string& out, const StructNode& c, ShowPath& path) {
  std::visit(Overloaded{
                 [&](const StructNode::Field& f) {
                   out += '(';
                   showsChain(out, *f.rest, path);
                   out += " :+ (";
                   out += f.name;
                   out += ',';
                   showsPattern(out, *f.pattern, path);
                   out += "))";
                 },
                 [&](const StructNode::OptField& f) {
                   out += '(';
                   showsChain(out, *f.rest, path);
                   // An optional field differs from a required one only in this operator.
                   out += " :+? (";
                   out += f.name;
                   out += ',';
                   showsPattern(out, *f.pattern, path);
                   out += "))";
                 },
                 [&](const StructNode::WholePattern& w) {
                   out += "(WholePattern ";
                   showsPattern(out, *w.pattern, path);
                   out += ')';
                 },
                 [&](const StructNode::NilPattern&) { out += "NilPattern"; },
             },
             c.v);
}

void showsPattern(std::string& out, const PatternNode& p, ShowPath& path) {
  // Patterns are compared by address, not by content. A list pattern whose element is itself gives
  // `(ListPattern <cycle>)`. The linear search covers only the patterns now open, so its cost
  // grows with the nesting, not with the size of the whole pattern.
  if (std::find(path.begin(), path.end(), &p) != path.end()) {
    out += "<cycle>";
    return;
  }
  path.push_back(&p);
  // The prefix brings the opening parenthesis and the lambda adds the closing one, so each prefix
  // passed in must begin with `(`.
  auto wrap = [&](const char* prefix, const PatternRef& inner) {
    out += prefix;
    showsPattern(out, *inner, path);
    out += ')';
  };
  std::visit(Overloaded{
                 [&](const PatternNode::Alt& a) {
                   out += '(';
                   showsPattern(out, *a.left, path);
                   out += " :| ";
                   showsPattern(out, *a.right, path);
                   out += ')';
                 },
                 [&](const PatternNode::WithError& w) {
                   out += '(';
                   showsPattern(out, *w.inner, path);
                   out += " :! ";
                   showsPrecTermError(out, 0, w.error);
                   out += ')';
                 },
                 [&](const PatternNode::NamedPattern& n) { out += n.name; },
                 [&](const PatternNode::MapPattern& m) { wrap("(MapPattern <fun> ", m.inner); },
                 [&](const PatternNode::JoinPattern& j) { wrap("(JoinPattern ", j.outer); },
                 [&](const PatternNode::FailPattern& f) {
                   out += "(FailPattern ";
                   // Precedence 0 leaves the error without parentheses of its own, although it
                   // follows a constructor name: the text reads `(FailPattern TermError ...)`.
                   showsPrecTermError(out, 0, f.error);
                   out += ')';
                 },
                 [&](const PatternNode::ListPattern& l) { wrap("(ListPattern ", l.elem); },
                 [&](const PatternNode::DictPattern& d) { wrap("(DictPattern ", d.value); },
                 [&](const PatternNode::PerSysPattern& s) { wrap("(PerSysPattern ", s.value); },
                 [&](const PatternNode::TaggedPattern& t) {
                   out += "(TaggedPattern fromList ";
                   // Each case shows as a tuple of its quoted tag and `Some` with its pattern. The
                   // cases share `path`, so one that leads back to this tagged pattern ends in the
                   // placeholder.
                   showsListWith(out, t.cases, [&](std::string& o, const auto& entry) {
                     o += '(';
                     showsStringLiteral(o, entry.first);
                     o += ",Some ";
                     showsPattern(o, *entry.second, path);
                     o += ')';
                   });
                   out += ')';
                 },
                 [&](const PatternNode::SomeTaggedPattern& s) { wrap("(SomeTaggedPattern ", s.arg); },
                 [&](const PatternNode::StructPattern& s) {
                   out += "(StructPattern ";
                   showsChain(out, *s.chain, path);
                   out += ')';
                 },
                 [&](const PatternNode::AtomPattern& a) {
                   out += "(AtomPattern ";
                   showsPrecAtomPattern(out, 11, a.kind);
                   out += ')';
                 },
                 [&](const PatternNode::FunPattern&) { out += "FunPattern"; },
                 [&](const PatternNode::EvalTerm&) { out += "EvalTerm"; },
                 [&](const PatternNode::ActionPattern&) { out += "ActionPattern"; },
                 [&](const PatternNode::AnyTerm&) { out += "AnyTerm"; },
             },
             p.v);
  // Takes the pattern off again once its children are shown. Without this, a node shared by two
  // branches would pass for a cycle: an Alt with the same AnyTerm node on both sides must give
  // `(AnyTerm :| AnyTerm)`.
  path.pop_back();
}

}  // namespace

// The precedence goes unused because showsPattern puts parentheses around its compound forms
// wherever they stand. Each call starts with an empty path, so the pattern passed in is the
// outermost one.
void showsPrecTermPattern(std::string& out, int, const PatternNode& pattern) {
  ShowPath path;
  showsPattern(out, pattern, path);
}

void showsPrecStructPattern(std::string& out, int, const StructNode& chain) {
  ShowPath path;
  showsChain(out, chain, path);
}

void showsPrecSomePattern(std::string& out, int prec, const SomePattern& p) {
  showParen(out, prec >= 11, [&] {
    out += "Some ";
    // A compound pattern keeps its own parentheses inside those of `Some`: at 11 a list pattern of
    // AnyTerm gives `(Some (ListPattern AnyTerm))`.
    showsPrecTermPattern(out, 11, *p.node);
  });
}

const ShowDict<SomePattern>& somePatternShowDict() {
  static const ShowDict<SomePattern> d = ShowDict<SomePattern>::fromShowsPrec(showsPrecSomePattern);
  return d;
}

// ---- Terms ----------------------------------------------------------------------------------

void showsPrecTermNode(std::string& out, int prec, const TermNode& node, const ShowDict<Term>& child) {
  // Nested terms are shown through `child`, the record the caller passes, and not by a direct
  // call, so the caller decides how a child is wrapped. The span only views the vector, which must
  // stay alive until showList returns.
  auto showChildren = [&](const std::vector<Term>& ts) {
    child.showList(out, std::span<const Term>(ts.data(), ts.size()));
  };
  showParen(out, prec >= 11, [&] {
    node.visit(Overloaded{
                   [&](const TermNode::Function& f) {
                     out += "Function ";
                     out += f.fn.label.str();
                   },
                   [&](const TermNode::PerSystem& s) {
                     out += "PerSystem ";
                     vorl::showsPrecDefaultMap(out, 11, s.values, showsSystem,
                                               [&](std::string& o, int p, const Term& t) { child.showsPrec(o, p, t); });
                   },
                   [&](const TermNode::Dict& d) {
                     out += "Dict ";
                     // As an ordered map shows: "fromList " and its "(key,value)" entries.
                     showParen(out, true, [&] {
                       out += "fromList ";
                       vorl::showsListWith(out, d.entries, [&](std::string& o, const DictEntries::value_type& e) {
                         o += '(';
                         showsStringLiteral(o, e.first);
                         o += ',';
                         // Inside a tuple the comma separates, so the value is shown at 0 and gets
                         // no outer parentheses.
                         child.showsPrec(o, 0, e.second);
                         o += ')';
                       });
                     });
                   },
                   [&](const TermNode::Tagged& t) {
                     out += "Tagged ";
                     showsStringLiteral(out, t.tag);
                     out += ' ';
                     showChildren(t.args);
                   },
                   [&](const TermNode::List& l) {
                     out += "List ";
                     // Shows the element vector in place where the list has one. Otherwise terms()
                     // gives null and toVector supplies the elements; its result lasts until the
                     // call is over, which is as long as the span over it is used.
                     if (const std::vector<Term>* terms = l.elems.terms()) showChildren(*terms);
                     else showChildren(l.elems.toVector());
                   },
                   [&](const TermNode::Atom& a) {
                     out += "Atom ";
                     showsPrecAtom(out, 11, a.atom);
                   },
                   [&](const TermNode::TThunk& t) {
                     out += "TThunk ";
                     // Only the label is written, so showing a term does not force its thunks.
                     // Functions and actions show by their label in the same way.
                     out += t.thunk.label.str();
                   },
                   [&](const TermNode::Action& a) {
                     out += "Action ";
                     out += a.action.label.str();
                   },
                   [&](const TermNode::Error& e) {
                     out += "Error ";
                     showsPrecTermError(out, 11, e.error);
                   },
               });
  });
}

const ShowDict<Annotations>& annotationsShowDict() {
  // Annotations show as a list of (label,span) tuples. A list has its own delimiters, so the
  // precedence is ignored.
  static const ShowDict<Annotations> d =
      ShowDict<Annotations>::fromShowsPrec([](std::string& out, int, const Annotations& as) {
        showsListWith(out, as, [](std::string& o, const Annotation& a) {
          o += '(';
          showsStringLiteral(o, a.label);
          o += ',';
          showsSpan(o, a.span.first, a.span.second);
          o += ')';
        });
      });
  return d;
}

namespace {

// The three records refer to each other: nodes show their children as terms, terms show their
// annotated node, the annotated node shows its node.
struct TermDicts {
  // Allocated before the constructor's body runs, and still empty then: it gives the node record
  // something to point to before the term record can be built.
  std::shared_ptr<ShowDict<Term>> term = std::make_shared<ShowDict<Term>>();
  ShowDict<TermNode> node;
  ShowDict<TermLayer> layer;
  TermDicts() {
    // Breaks the ring. The indirect record reaches the term record through the pointer when
    // something is shown, so it can be handed out while `*term` is still empty.
    ShowDict<Term> termRef = indirectShowDict(term);
    node = ShowDict<TermNode>::fromShowsPrec([termRef](std::string& out, int prec, const TermNode& n) {
      showsPrecTermNode(out, prec, n, termRef);
    });
    // The order matters from here: the layer is made from the finished node record, and the term
    // record from the finished layer. Filling `*term` last completes the ring, so nothing may be
    // shown through these records before the constructor ends.
    layer = showAttachDict(annotationsShowDict(), node);
    *term = showTermWrapperDict<Term>(layer);
  }
};

const TermDicts& termDicts() {
  // Never deleted, so references handed out by the accessors below stay valid even for code that
  // shows a term while static objects are being destroyed at exit.
  static const TermDicts* d = new TermDicts;  // lives for the rest of the run
  return *d;
}

}  // namespace

const ShowDict<TermNode>& termNodeShowDict() { return termDicts().node; }
const ShowDict<TermLayer>& termLayerShowDict() { return termDicts().layer; }
// Returns what the shared pointer refers to, the same object that nested terms are shown through,
// so a term looks alike at the top and inside another one, apart from the precedence.
const ShowDict<Term>& termShowDict() { return *termDicts().term; }

void showsPrec(std::string& out, int prec, const Term& term) { termShowDict().showsPrec(out, prec, term); }

std::string showTerm(const Term& term) { return termShowDict().show(term); }

// Shows the map at precedence 0, thus as an outermost value, with its keys as string literals. The
// keys ignore the precedence they are given, since a quoted literal needs no parentheses; the
// values pass theirs on to the term record.
void showsTermMap(std::string& out, const std::map<std::string, Term>& map) {
  const ShowDict<Term>& t = termShowDict();
  vorl::showsPrecMapWith(
      out, 0, map, [](std::string& o, int, const std::string& k) { showsStringLiteral(o, k); },
      [&](std::string& o, int p, const Term& v) { t.showsPrec(o, p, v); });
}

}  // namespace zarn::script
