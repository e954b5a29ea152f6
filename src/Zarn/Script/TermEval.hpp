// The evaluator: turns a syntax tree into a script value, lazily.
//
// Evaluating a node returns at once. Applications, "with" expressions and do-blocks become
// memoised deferred values (`TThunk` nodes); variable and builtin references, and the results of
// function calls, are lazily computed terms: their annotations and node are computed the first
// time the term is read and kept, and they never show as a node kind of their own. A variable
// reference whose binding is already there, and can be found without reading anything that is
// not, is made at once instead, as reading it would make it. Only the entries of a dictionary
// literal and the elements of a list literal are evaluated (not forced) when their literal is. Script errors are `Error` values; the one failure that escapes is a value
// that demands itself (CyclicEvaluation), and the runner's EvaluationTooDeep.
//
// Every value carries the annotations the evaluator gives it (label and source span), which
// become the trace of an error report. Evaluation belongs on the runner's thread (TermRunner.hpp):
// the session it runs in releases the scopes of recursive dictionary literals at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/Syntax.hpp"
#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// The value of one syntax node with the span (start, end), in `env`.
Term evalNode(const SourcePos& start, const SourcePos& end, const Syntax& node, const Env& env);
// The value of an annotated node: evalNode on its span and node.
Term evalSyntax(const SyntaxTree& syntax, const Env& env);

// A copy of `env` with `scope` as its innermost scope.
Env withScopeEnv(Scope::Map scope, const Env& env);
// The entry environment of a dictionary literal: `self` in front of the scopes when the literal
// is recursive, `env` unchanged otherwise. The self scope is not read.
Env pushScope(const Scope& self, bool recursive, const Env& env);

// A lazily computed term: `term`'s node with `annotation` in front of its annotations.
Term annotateStep(Annotation annotation, Term term);
// A lazily computed term whose layer `compute` yields the first time it is read. A read while it
// is being computed on the same thread fails with CyclicEvaluation.
Term lazyTerm(std::function<TermLayer()> compute);

// A function value's TermFun that computes its result as soon as its action runs: `call`
// applied to `state` (what the function keeps) and the argument. Applying the function through
// applyTerm or callTermFun calls it at once, without making the action in between.
struct DirectFun {
  using Call = Term (*)(const std::shared_ptr<const void>& state, const Term& argument);
  // For a function whose application to one argument only makes the next stage (nothing is
  // forced, nothing can fail): that stage applied to `second`, computed without making it. An
  // application written with both arguments computes this way. A result without a cell leaves
  // the application to the stages (for arguments whose error only they give).
  using Call2 = Term (*)(const std::shared_ptr<const void>& state, const Term& first, const Term& second);
  // For such a function whose result on two integers is an integer that depends on their values
  // alone: that integer, whose term has no annotations of its own, or nothing where the two
  // integers give no such result (a failure, which the stages give with its trace). A function
  // that has it forces its first operand at once, and its second at once where the first is an
  // integer. An application written with both arguments whose operands are integers computes
  // this way, without making the operands' terms.
  using Ints = std::optional<std::int64_t> (*)(std::int64_t first, std::int64_t second);
  Call call;
  std::shared_ptr<const void> state;
  Call2 call2 = nullptr;
  Ints ints = nullptr;
  // Set for a function that forces its argument before anything else (a lookup's key): an
  // application written as that argument is computed where the function is applied, in place
  // of its deferred value, which nothing else would see.
  bool forcesArgument = false;
  // Set for a function of two arguments (with call2) that forces its first, a tagged value, and
  // then applies the entry of its tag in the second, a dictionary of handlers, to the tagged
  // value's arguments (caseApplyHandler). Where the second is a literal and has that entry, the
  // entry is read off it (the rest of the literal is not made).
  bool selectsByTag = false;

  TermAction operator()(const Term& argument) const {
    return [call = call, state = state, argument] { return call(state, argument); };
  }
};

// Runs the action of `fn` applied to `argument`: fn(argument)().
inline Term callTermFun(const TermFun& fn, const Term& argument) {
  if (const auto* direct = fn.target<DirectFun>()) return direct->call(direct->state, argument);
  return fn(argument)();
}

// forceMemos(callTermFun(fn, argument)), for a caller that forces the result at once; a script
// function computes it without making the deferred value of its body.
Term callTermFunForced(const TermFun& fn, const Term& argument);

// Applies a value to an argument: forces the value; a function is called with the argument
// unforced, a tagged value takes it as its last argument, an error value passes through; every
// other value gives the error value InvalidShape of the function pattern (depth 0, no trace)
// with the forced value's annotations.
Term applyTerm(const Term& function, const Term& argument);

// The dictionary literal's value (entries evaluated now, in source order; the first binding
// written of a name wins, dotted bindings merge, imports are deferred).
Term evalDictLiteral(const SourcePos& start, const SourcePos& end, bool recursive,
                     const std::vector<DictAssoc<SyntaxTree>>& entries, const Env& env);
// `base` with `value` set at the dotted `path`; the first level is made now, deeper ones when
// their deferred value is forced. A base that is not a dictionary gives the matcher's error value.
Term setPathInDict(const std::vector<std::string>& path, const Term& value, const Term& base);

// The function value of an SFun node (nothing is evaluated or compiled yet).
Term evalFunctionLiteral(const SourcePos& start, const SourcePos& end, const Syntax& node, const Env& env);

// What a parameter pattern yields when it matches: the computation of the bindings, which
// evaluates the defaults of absent fields and can fail with a script error.
using BindingsComputation = std::function<MatchResult<Scope::Map>()>;
// A parameter pattern as a value pattern, compiled in `env` (where defaults are evaluated).
TermPattern<BindingsComputation> paramPattern(const Env& env, const Pattern<BuiltinDef>& pattern);

// The value of an SDo node: a deferred value that sequences the statements through the fields
// "__map", "__lift" and "__join" of the implementation's value.
Term evalDo(const SourcePos& start, const SourcePos& end, const SyntaxTree& implementation,
            const std::vector<DoStatement<BuiltinDef, SyntaxTree>>& statements,
            const DoNode<BuiltinDef, SyntaxTree>& final, const Env& env);

}  // namespace zarn::script
