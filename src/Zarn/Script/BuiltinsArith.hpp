// The integer and combining builtins: "add" (integers, lists or dictionaries), "sub", "mul",
// "div" and "mod" on 64-bit integers, and "under" (a dictionary union that the second argument
// wins). Sums, differences and products wrap around; division rounds toward negative infinity.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

// The node of an integer: a small one (-256 to 1023) has one node for the run, shared by every
// term of that value; any other integer a node of its own.
TermNode intNode(std::int64_t n);
// The node that every term of the small integer `n` shares (see intNode), read in place; null
// for any other integer.
const TermNode* sharedIntNode(std::int64_t n);
// The term without annotations of `node`: for a small integer's node, the one term of that value
// that every such result shares; a term of its own for any other node.
Term plainIntTerm(const TermNode& node);
// The same for the node of the integer `n`, without making that node where it is a small one's.
Term plainIntTerm(std::int64_t n);

// The exact result modulo 2^64, read as signed; never undefined.
std::int64_t wrappingAdd(std::int64_t a, std::int64_t b);
std::int64_t wrappingSub(std::int64_t a, std::int64_t b);
std::int64_t wrappingMul(std::int64_t a, std::int64_t b);
// The quotient rounded toward negative infinity and the remainder that goes with it (0 or of
// b's sign). b must not be 0. The one quotient that does not fit, of the smallest integer by -1,
// is the smallest integer; its remainder is 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b);
std::int64_t floorMod(std::int64_t a, std::int64_t b);

inline constexpr const char* kZeroDividendMessage = "Zero-valued dividend";
inline constexpr const char* kZeroModulusMessage = "Zero-valued modulus";

// An integer that is not 0: a zero fails with `message` at depth 10, no trace of its own.
TermPattern<std::int64_t> nonZeroIntPattern(const std::string& message);

// The union of two dictionaries; for a key in both, the preferred side's value and the other one
// dropped unforced.
DictEntries unionPreferring(const DictEntries& preferred, const DictEntries& other);
// The same, `other` the entries of the dictionary node `otherNode`: where `preferred` is a few
// entries against the many of `other`, they are put over other's node, shared (see
// DictEntries::layered), instead of copying its entries.
DictEntries unionPreferring(const DictEntries& preferred, const TermNode& otherNode);

// What "add" accepts as its first argument, tried in this order: an integer, a list (elements
// unforced) or a dictionary (values unforced).
using AddOperand = Either<Either<std::int64_t, std::vector<Term>>, std::map<std::string, Term>>;
const TermPattern<AddOperand>& addOperandPattern();

// The implementations, given the matched arguments in order. "add" takes its two arguments
// unmatched: the first one's kind decides what the second must be.
TermAction addBuiltin(const std::pair<Term, Term>& args);
TermAction subBuiltin(const std::pair<std::int64_t, std::int64_t>& args);
TermAction mulBuiltin(const std::pair<std::int64_t, std::int64_t>& args);
TermAction divBuiltin(const std::pair<std::int64_t, std::int64_t>& args);
TermAction modBuiltin(const std::pair<std::int64_t, std::int64_t>& args);
TermAction underBuiltin(const std::pair<std::map<std::string, Term>, std::map<std::string, Term>>& args);

// The definition records "builtin:add", "builtin:sub", "builtin:mul", "builtin:div",
// "builtin:mod" and "builtin:under": each one shared value of two stages, "<!name>" and
// "<!name _>", made at the first reference.
const BuiltinDef& addBuiltinDef();
const BuiltinDef& subBuiltinDef();
const BuiltinDef& mulBuiltinDef();
const BuiltinDef& divBuiltinDef();
const BuiltinDef& modBuiltinDef();
const BuiltinDef& underBuiltinDef();

}  // namespace zarn::script
