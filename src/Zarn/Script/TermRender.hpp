// Display text of values: what `eval` prints, what "format" puts in place of a placeholder and
// what "io-store-as" stores under.
#pragma once

#include <string>

#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {

// The display text as a value pattern: matching a term against it forces what it needs and
// yields the text, or the error the term evaluates to. Texts and absolute paths display as they
// are, integers in decimal, plans and metadata as "plan:" / "meta:" and their digest text,
// tagged values as "(<tag> args)", lists as "[a b]", dictionaries as "{k = v; ...}"; every
// other value, and a container one of whose parts has no display text, as the shown text of its
// node. One shared constant that refers to itself for the parts of containers.
const TermPattern<std::string>& renderPattern();

}  // namespace zarn::script
