// The top of the script grammar: tag and builtin references by name, "$" environment
// references, atomic expressions, and the grammar object that makes one shared instance of
// every production for a record of builtins and wires them to one another, with the parser of
// a whole script.
//
// A script is one expression with optional whitespace and comments around it. Builtin names
// written after "!" and "<" are resolved while parsing, through the record; an unknown "!" name
// is a parse error ("Unknown builtin '%s'").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/Zarn/Script/SyntaxBinding.hpp"
#include "src/Zarn/Script/SyntaxDo.hpp"
#include "src/Zarn/Script/SyntaxExpr.hpp"

namespace zarn::script::grammar {

// ---- references by name ----

// "<", an identifier, ">", nothing skipped between them: SBuiltin of the tag builtin for the name.
Production<Syntax> tagReference(BuiltinsRef builtins);
// "!" directly followed by an identifier: SBuiltin of the builtin registered under that name;
// an unregistered name fails, after consuming, with "Unknown builtin '<name>'".
Production<Syntax> builtinReference(BuiltinsRef builtins);
// "$" directly followed by a word: the environment builtin (spanned over the "$") applied to
// the word as a string atom (spanned over the word).
Production<SyntaxTree> envReference(BuiltinsRef builtins);

// ---- atomic expressions ----

// An optional "rec", "{" ws, dictionary entries each followed by ws, "}": the bare SDict.
Production<Syntax> dictLiteral(Production<Entry> dictEntry);
// "(" ws, an expression, ")": the expression's node under the span of the parentheses.
Production<SyntaxTree> parenthesised(Production<SyntaxTree> expression);
// A dictionary literal, number, builtin reference, string, variable, "$" reference, list,
// tag reference or parenthesised expression, tried in this order; each spanned over its text.
// Labelled "atomic expression".
Production<SyntaxTree> atomicExpression(BuiltinsRef builtins, Production<Entry> dictEntry,
                                        Production<Syntax> listLiteral, Production<SyntaxTree> expression);

// ---- the grammar ----

// One instance of every production of the script grammar, made for one record of builtins and
// wired to one another. Immutable once made; a production made after one that calls it is
// reached by the address of its slot, so the object is never copied or moved (make it with
// `makeScriptGrammar`).
class ScriptGrammar {
public:
  explicit ScriptGrammar(BuiltinsRef builtins);
  ScriptGrammar(const ScriptGrammar&) = delete;
  ScriptGrammar& operator=(const ScriptGrammar&) = delete;

  // Whitespace, an expression, whitespace and the end of the input: the expression's node.
  // Runs on a stack deep enough for the nesting limit: the calling thread's when it is a
  // large-stack thread with room, else the large-stack worker the calling thread keeps.
  Reply<SyntaxTree> script(ParseState& s) const;
  // The same on the calling thread's stack, which must be deep enough for the input.
  Reply<SyntaxTree> scriptOnThisStack(ParseState& s) const;

  const BuiltinsRef builtins;

  // Expressions.
  Production<SyntaxTree> expression, exprChain, tightExpression, pathExpression, atomicExpression;
  Production<SyntaxTree> spacedExpression, lookupKey;
  // Bindings and dictionary entries.
  Production<Entry> dictEntry, binding, importBinding;
  Production<SyntaxTree> bindingValue, functionSugar;
  Production<std::vector<Entry>> recBindingList;
  Production<Scope> defPrefix, defStarPrefix, bindingPrefix;
  Production<SyntaxTree> withBody;
  Production<Syntax> prefixedExpression, listLiteral, funLiteral;
  FunTail funTail;
  // Patterns.
  Production<Pat> dictPattern;
  PatternDefault patternDefault;
  Production<PatEntry> patternEntry;
  Production<std::vector<PatEntry>> patternEntries;
  // Do-blocks.
  Production<Do> doAtom, doJoinTail, doExpression;
  StatementTail statementTail;
  Production<Pat> statementPattern;
  Production<std::optional<Pat>> calcHead;
  Production<Statement> doStatement, doStatementItem;
  DoBlock doBlock;
  Production<Syntax> inDoSource, inDoExpression;
};

std::shared_ptr<const ScriptGrammar> makeScriptGrammar(BuiltinsRef builtins);

// The parser of a whole script for this record of builtins; it owns its grammar. Run it with
// `runParser` (source name and text, from line 1, column 1).
Production<SyntaxTree> scriptParser(BuiltinsRef builtins);
Production<SyntaxTree> scriptParser(Builtins builtins);

// Parses one script text under `sourceName`: its tree, or the parse error.
ParseResult<SyntaxTree> parseScript(const Production<SyntaxTree>& parser, const std::string& sourceName,
                                    std::u32string_view text);

// From the call on (from any thread, for the whole process), the trees that parseScript yields
// are also kept until the process ends, reachable from a list that is never freed, as long as
// the texts of all those kept come to at most `characters`; the trees of texts past that (a
// script that imports again and again) go with their last handle as before. 0 keeps none. For a
// program that exits once its evaluation ends: evaluation lets go of the parts of a tree it is
// done with, and each would be freed on its own, for memory that the system takes back at exit.
void keepParsedScriptsToExit(std::size_t characters);
// What the program keeps: the texts of the scripts that most runs parse, whole.
inline constexpr std::size_t kKeptScriptCharacters = std::size_t(8) << 20;

}  // namespace zarn::script::grammar
