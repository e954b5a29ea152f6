// The pattern matcher: checks a script value against the shape a consumer expects and takes it
// apart into the pattern's result, forcing the value only as far as the pattern looks at it.
//
// Every mismatch is a `TermError` result, never an exception; exceptions of the deferred
// computations that matching forces (CyclicEvaluation, EvaluationTooDeep, failures of builtins)
// pass through. Errors made here start at depth 0 and gain one for each container level (list
// item, dictionary value, per-system value, tagged case, struct) they pass out of; their trace
// lists the annotations of the values on the way, the outermost first. `matchPattern` (in
// TermBase.hpp) is the typed entry point; results travel as std::any of the pattern's result.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {

// The untyped matcher behind matchPattern and matchSomePattern: runs now.
MatchResult<std::any> matchPatternNow(const PatternRef& pattern, const Term& term);

// A faster way to match one particular pattern, tried first wherever that pattern's node is
// matched: it yields the result that the general walk would yield, or nothing to leave the term
// to the general walk. Before it leaves a term it may have forced only what the walk forces
// first, and only through memo cells (whose second run runs nothing).
using MatchShortcut = std::optional<std::any> (*)(const Term& term);
// Installs `shortcut` for `node`, a constant of the program; one node has a shortcut at a time.
void setMatchShortcut(const PatternNode* node, MatchShortcut shortcut);
// The general walk alone, without trying the shortcut for `pattern` itself.
MatchResult<std::any> matchPatternWalk(const PatternRef& pattern, const Term& term);

// The annotations as trace entries, in their order.
Trace traceOfTerm(const Annotations& annotations);
// The error one container level further out: depth plus one, the container's annotations in
// front of the trace.
TermError deepenError(const Annotations& annotations, const TermError& error);

// Matches `pattern` against the items first to last; the first failure is returned unchanged and
// the items after it are neither matched nor forced.
MatchResult<std::vector<std::any>> matchListElems(const PatternRef& pattern, const std::vector<Term>& items);
MatchResult<std::vector<std::any>> matchListElems(const PatternRef& pattern, const ListElems& items);
// The same over map values in ascending key order; success keeps the keys.
MatchResult<std::map<std::string, std::any>> matchDictValues(const PatternRef& pattern,
                                                             const std::map<std::string, Term>& values);
MatchResult<std::map<SystemName, std::any>> matchDictValues(const PatternRef& pattern,
                                                            const std::map<SystemName, Term>& values);
MatchResult<std::map<std::string, std::any>> matchDictValues(const PatternRef& pattern, const DictEntries& values);

// A field chain against the fields of a dictionary: required fields are looked up (and taken out)
// from the outermost link inwards, then the terminator runs (no fields left over, or the rest
// as one dictionary), then the field values are matched from the innermost link outwards. The
// errors made here have depth 0 and no trace; the matcher's struct case deepens them.
MatchResult<std::any> matchStruct(const StructRef& chain, std::map<std::string, Term> fields);

// An atom against an atom kind, with the conversions between kinds (a plan stands for its "main"
// component, a text for an absolute path and back). A mismatch is InvalidAtomShape of the kind
// with depth 0 and the annotations as trace.
MatchResult<std::any> matchAtomKind(AtomPattern kind, const Atom& atom, const Annotations& annotations);

}  // namespace zarn::script
