// How builtins are made: definition records, and the combinators that build a builtin's function
// value from one typed pattern per argument.
//
// A builtin of k arguments is k stages. Stage 1 is the builtin's function value; applying stage
// i to argument i matches the argument against stage i's pattern and yields stage i+1, or, for
// the last stage, runs the implementation on all matched values. Each stage is a function value
// with no annotations labelled "<!" short name ">"; every later stage's short name is the one
// before it followed by " _", so "sub" shows "<!sub>" and, after one argument, "<!sub _>".
//
// A builtin never throws for bad input: an argument that does not match makes the application
// an error value carrying the matcher's error unchanged (depth, trace and shape), and the first
// failing argument decides the error of the whole call (an error value applied to the remaining
// arguments stays itself). The combinators catch nothing: exceptions raised while forcing an
// argument or by an implementation pass through.
//
// Writing a builtin of three arguments with patterns p1, p2, p3:
//
//   const BuiltinDef& def = sharedBuiltin("name", stage2(p1, stage2(p2, stage1(p3))),
//       [](const std::pair<A1, std::pair<A2, A3>>& args) -> TermAction { ... });
//
// The implementation sees the matched values as right-nested pairs in argument order and
// returns the action that computes the result; the action runs when the application that
// supplies the last argument is forced.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"
#include "src/Zarn/Script/TermEval.hpp"

namespace zarn::script {

// What a builtin does with its matched arguments: the action that yields the result term.
template <class A>
using BuiltinImpl = std::function<TermAction(const A&)>;

// Builds the stages from a short name onwards, given the implementation of what they match (A):
// builtin1Term or builtin2Term with its patterns already supplied (see stage1, stage2).
template <class A>
using StageMaker = std::function<Term(const std::string& shortName, BuiltinImpl<A> impl)>;

// `format` with its first "%s" replaced by `text`, verbatim.
std::string fillName(std::string_view format, std::string_view text);

// The label of a stage: "<!" short name ">".
RawString stageLabel(const std::string& shortName);

// The short name of the stage after one with `shortName`.
inline std::string nextShortName(const std::string& shortName) { return shortName + " _"; }

// A function value with no annotations and this label.
inline Term builtinFunction(RawString label, TermFun fn) {
  return plainTerm(TermNode::Function{{std::move(label), std::move(fn)}});
}

// A last stage: matches its argument, then runs the implementation on the matched value.
template <class A>
std::pair<RawString, TermFun> builtin1(TermPattern<A> pattern, const std::string& shortName,
                                       std::type_identity_t<BuiltinImpl<A>> impl) {
  // The pattern and implementation are shared by every application: an application copies a
  // pointer, not the closures.
  struct Stage {
    TermPattern<A> pattern;
    BuiltinImpl<A> impl;
  };
  // Called directly: an application runs the match when it is run, without an action between.
  DirectFun fn{[](const std::shared_ptr<const void>& kept, const Term& arg) -> Term {
                 const auto& stage = *static_cast<const Stage*>(kept.get());
                 MatchResult<A> r = matchAtOnce(stage.pattern, arg);
                 if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
                 return stage.impl(std::get<1>(r))();
               },
               std::make_shared<const Stage>(Stage{std::move(pattern), std::move(impl)})};
  return {stageLabel(shortName), TermFun(std::move(fn))};
}

template <class A>
Term builtin1Term(TermPattern<A> pattern, const std::string& shortName, std::type_identity_t<BuiltinImpl<A>> impl) {
  auto [label, fn] = builtin1(std::move(pattern), shortName, std::move(impl));
  return builtinFunction(std::move(label), std::move(fn));
}

// A stage that is not the last: matches its argument and yields the next stage, which holds
// the matched value and passes it on to the implementation with those of the later stages.
template <class A, class B>
std::pair<RawString, TermFun> builtin2(TermPattern<A> pattern, StageMaker<B> next, const std::string& shortName,
                                       std::type_identity_t<BuiltinImpl<std::pair<A, B>>> impl) {
  struct Stage {
    TermPattern<A> pattern;
    StageMaker<B> next;
    std::string name;
    BuiltinImpl<std::pair<A, B>> impl;
  };
  DirectFun fn{[](const std::shared_ptr<const void>& kept, const Term& arg) -> Term {
                 auto stage = std::static_pointer_cast<const Stage>(kept);
                 MatchResult<A> r = matchAtOnce(stage->pattern, arg);
                 if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
                 A x = std::get<1>(std::move(r));
                 const Stage& s = *stage;
                 return s.next(s.name, [stage = std::move(stage), x = std::move(x)](const B& y) {
                   return stage->impl(std::pair<A, B>(x, y));
                 });
               },
               std::make_shared<const Stage>(
                   Stage{std::move(pattern), std::move(next), nextShortName(shortName), std::move(impl)})};
  return {stageLabel(shortName), TermFun(std::move(fn))};
}

template <class A, class B>
Term builtin2Term(TermPattern<A> pattern, StageMaker<B> next, const std::string& shortName,
                  std::type_identity_t<BuiltinImpl<std::pair<A, B>>> impl) {
  auto [label, fn] = builtin2(std::move(pattern), std::move(next), shortName, std::move(impl));
  return builtinFunction(std::move(label), std::move(fn));
}

// The stage makers: builtin1Term and builtin2Term with their patterns supplied.
template <class A>
StageMaker<A> stage1(TermPattern<A> pattern) {
  return [pattern = std::move(pattern)](const std::string& shortName, BuiltinImpl<A> impl) {
    return builtin1Term(pattern, shortName, std::move(impl));
  };
}
template <class A, class B>
StageMaker<std::pair<A, B>> stage2(TermPattern<A> pattern, StageMaker<B> next) {
  return [pattern = std::move(pattern), next = std::move(next)](const std::string& shortName,
                                                                BuiltinImpl<std::pair<A, B>> impl) {
    return builtin2Term(pattern, next, shortName, std::move(impl));
  };
}

// The definition record "builtin:" + internalName whose value depends on the environment: each
// reference calls the stages with the internal name as short name and the implementation made
// for that reference's environment.
template <class A>
BuiltinDef mkBuiltin(const std::string& internalName, StageMaker<A> stages,
                     std::type_identity_t<std::function<BuiltinImpl<A>(const Env&)>> implFor) {
  return BuiltinDef{RawString("builtin:" + internalName),
                    [internalName, stages = std::move(stages), implFor = std::move(implFor)](const Env& env) {
                      return stages(internalName, implFor(env));
                    }};
}

// The definition record "builtin:" + internalName whose value does not depend on the
// environment: one value, made at the first reference and shared by every later one. For the
// definitions the program makes once (the table's): the value is kept until the program ends,
// and the record holds a plain pointer to it, so that copying the record, as every reference
// in a script does, allocates nothing.
BuiltinDef sharedValueBuiltin(const std::string& internalName, std::function<Term()> make);
// The value of a record made by sharedValueBuiltin, read in place (made first where no reference
// has read it yet), where it lives until the program ends; null for any other record, whose
// value only its function makes.
const Term* sharedBuiltinValue(const BuiltinDef& def);
// The same for a definition made afresh each time (one per use in a script): the record and
// its copies keep the value, which goes with the last of them.
BuiltinDef ownValueBuiltin(const std::string& internalName, std::function<Term()> make);

template <class A>
BuiltinDef sharedBuiltin(const std::string& internalName, StageMaker<A> stages,
                         std::type_identity_t<BuiltinImpl<A>> impl) {
  return sharedValueBuiltin(internalName, [internalName, stages = std::move(stages), impl = std::move(impl)] {
    return stages(internalName, impl);
  });
}

// An action that yields a term already known.
inline TermAction pureAction(Term t) {
  return [t = std::move(t)] { return t; };
}

// The error value (no annotations) of a builtin's own failure: CustomError `text` at `depth`
// with an empty trace.
Term customErrorTerm(std::string text, std::int64_t depth = 0);

// Runs `body`; an exception it raises becomes the IOError value of ioErrorTerm, except the
// evaluation's own failures (CyclicEvaluation, EvaluationTooDeep), which pass through.
Term catchIOError(const std::function<Term()>& body);

}  // namespace zarn::script
