// The builtins that the script syntax stands for, beside field access (TermEvalField.hpp): the
// package of a system ("@" system after a path), the path segment ("/" segment), the current
// directory (a lone "."), tags ("<" name ">"), and the builtin "context".
#pragma once

#include <string>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

inline constexpr const char* kInvalidPackage = "Invalid package";

// The package conversion for `system`: forces the value; a plan gives the package atom of its
// component "main", a plan component that of its component (both keep the forced value's
// annotations); a list or dictionary gives the same shape with every element replaced by a
// deferred conversion "<!package _>" of it (run when first forced, at most once); an error value
// stays itself with the annotations in front of its trace; anything else is the error value
// "Invalid package" (depth 0, the forced value's annotations as trace). Throws only what forcing
// throws.
Term convertToPackage(const MetaSystemName& system, const Term& value);

// "builtin:package": one function value "<!package>" per record that converts its argument
// with convertToPackage for `system`.
BuiltinDef packageBuiltin(const MetaSystemName& system);

// "builtin:subPath": the shared two-argument function "<!subpath>", then "<!subpath _>": a path
// (or a text, a plan or a plan component, taken as a path) and a text give the path with the
// text appended verbatim as one more component; an argument that does not fit gives the
// matcher's error value.
const BuiltinDef& subPathBuiltin();

// "builtin:dotPath": per environment the path rooted at the environment's directory, with no
// components.
const BuiltinDef& dotPathBuiltin();

// "builtin:tag:<name>": the tagged value of the name with no arguments, made once per record.
BuiltinDef tagBuiltin(const std::string& name);
// The tagged value that `def` reads in every environment, where it is a record of tagBuiltin;
// null for any other record. It lives as long as the record.
const Term* tagBuiltinValue(const BuiltinDef& def);

// "builtin:context": per environment the dictionary of every visible binding, the innermost
// one of a name winning; the values are the bound terms themselves, unevaluated.
const BuiltinDef& contextBuiltin();

}  // namespace zarn::script
