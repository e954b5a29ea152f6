// Display text of values: what `eval` prints, what "format" puts in place of a placeholder and
// what "io-store-as" stores under.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {

// The display text as a value pattern: matching a term against it forces what it needs and
// yields the text, or the error the term evaluates to. Texts and absolute paths display as they
// are, integers in decimal, plans and metadata as "plan:" / "meta:" and their digest text,
// tagged values as "(<tag> args)", lists as "[a b]", dictionaries as "{k = v; ...}"; every
// other value, and a container one of whose parts has no display text, as the shown text of its
// node. One shared constant that refers to itself for the parts of containers.
const TermPattern<std::string>& renderPattern();

// The size of the pieces renderInPieces makes.
inline constexpr std::size_t kRenderPieceBytes = std::size_t(64) << 10;

// The display text renderPattern yields for `term`, in pieces of at most kRenderPieceBytes each
// that put together in order are that text, for the common values whose text is made without
// the general walk (texts, integers, and lists and dictionaries of values with display text,
// or of parts whose text the walk gives). Nothing (after forcing what that needed) for every
// other value: then match renderPattern, which forces nothing twice. A large text is thus
// made without a copy to grow it and holds at most one piece of room beyond its bytes.
std::optional<std::vector<std::string>> renderInPieces(const Term& term);

}  // namespace zarn::script
