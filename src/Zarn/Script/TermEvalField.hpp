// Field access: reading one named field out of a dictionary, a per-system value (its fields are
// the system names) or a plan (its fields are its components); the field accessor behind the
// selector syntax value.name and the "lookup-in" builtin behind value[name].
#pragma once

#include <string>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

inline constexpr const char* kCannotGetFieldFormat = "Cannot get field '%s'";
inline constexpr const char* kUnhandledFieldSourceFormat = "Unhandled field '%s' source";

// The field `name` of `value`, forcing the value but not the field. A dictionary without the
// field, or a value that has no fields, gives an error value (no annotations) with the shape
// CustomError "Cannot get field '<name>'" and the depth and trace of the failed match; a
// per-system value asked for a name that is no system name gives CustomError "Unhandled field
// '<name>' source" with depth 0 and no trace. Throws only what forcing the value throws.
Term fieldBuiltin(const std::string& name, const Term& value);

// The name that `fn` reads where it is a field accessor "<!field <name>>" made here; null where
// it is any other function.
const std::string* fieldAccessorName(const TermFun& fn);

// The builtin "builtin:field:<name>": one function value "<!field <name>>", made once per
// record, that applies fieldBuiltin with the name to its argument.
BuiltinDef fieldBuiltinDef(const std::string& name);

// The builtin "builtin:lookup": one shared function value "<!lookup>" that takes a field
// name as text and yields the field accessor for it (a non-text gives the matcher's error value).
const BuiltinDef& lookupBuiltin();

}  // namespace zarn::script
