// Shown text of script values, errors and patterns: the constructor-syntax form used in error
// reports and as the fallback of display text. Showing never runs, calls or forces anything held
// in a value (deferred children show as "TThunk " and their label).
#pragma once

#include <map>
#include <string>

#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {

// Path roots, in constructor syntax; ComponentRoot's id is always parenthesised.
void showsPrecPathRoot(std::string& out, int prec, const PathRoot& root);
const ShowDict<PathRoot>& pathRootShowDict();
// The kind's bare name at every precedence.
void showsPrecAtomPattern(std::string& out, int prec, AtomPattern kind);
// Atoms; fields at precedence 11; identifiers as their unquoted digest text; labelled atoms by
// their label.
void showsPrecAtom(std::string& out, int prec, const Atom& atom);
const ShowDict<Atom>& atomShowDict();

// Error shapes and errors. The client's report ends with showErrorShape of the error's shape.
void showsPrecErrorShape(std::string& out, int prec, const ErrorShape& shape);
std::string showErrorShape(const ErrorShape& shape);
const ShowDict<ErrorShape>& errorShapeShowDict();
void showsPrecTermError(std::string& out, int prec, const TermError& error);
std::string showTermError(const TermError& error);
const ShowDict<TermError>& termErrorShowDict();
// ("label","source" (line L, column C),"source" (line L, column C))
void showsTraceEntry(std::string& out, const TraceEntry& entry);

// Value patterns and field chains: a syntax of their own that ignores the precedence. The
// function of a MapPattern shows as "<fun>", a NamedPattern as its name alone. A pattern that
// contains itself (other than below a NamedPattern) shows "<cycle>" where it recurs.
void showsPrecTermPattern(std::string& out, int prec, const PatternNode& pattern);
void showsPrecStructPattern(std::string& out, int prec, const StructNode& chain);
template <class R>
void showsPrecTermPattern(std::string& out, int prec, const TermPattern<R>& p) {
  showsPrecTermPattern(out, prec, *p.node());
}
template <class R>
std::string showTermPattern(const TermPattern<R>& p) {
  std::string out;
  showsPrecTermPattern(out, 0, *p.node());
  return out;
}
// "Some " and the pattern's text; in parentheses at precedence 11 or more.
void showsPrecSomePattern(std::string& out, int prec, const SomePattern& p);
const ShowDict<SomePattern>& somePatternShowDict();

// Term nodes (children shown through `childDict`), annotation lists and whole terms.
void showsPrecTermNode(std::string& out, int prec, const TermNode& node, const ShowDict<Term>& childDict);
const ShowDict<Annotations>& annotationsShowDict();
// The shared records, built on first use: nodes with terms as children, annotated nodes, terms.
const ShowDict<TermNode>& termNodeShowDict();
const ShowDict<TermLayer>& termLayerShowDict();
const ShowDict<Term>& termShowDict();
void showsPrec(std::string& out, int prec, const Term& term);
std::string showTerm(const Term& term);
// A map of terms at precedence 0: "fromList [(key,term),...]".
void showsTermMap(std::string& out, const std::map<std::string, Term>& map);

}  // namespace zarn::script
