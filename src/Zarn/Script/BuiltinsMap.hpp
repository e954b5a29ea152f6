// The "map" builtin: a script function applied to every element of a list, every value of a
// dictionary, or the default and every system entry of a per-system value. Nothing is computed
// up front: each element of the result is a memoised deferred value that calls the function the
// first time it is forced.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

inline constexpr const char* kNonMappableMessage = "Non-mappable structure";
inline constexpr const char* kMapListEltLabel = "<!map list elt>";
inline constexpr const char* kMapDictEltLabel = "<!map dict elt>";
inline constexpr const char* kMapPerSysEltLabel = "<!map perSys elt>";

// A list, a dictionary or a per-system value, tried in that order, elements unforced. Any other
// value fails with the shape CustomError "Non-mappable structure", keeping the depth and trace
// of the failure (an error value keeps its own depth).
using MapStructure = Either<Either<std::vector<Term>, std::map<std::string, Term>>, DefaultMap<SystemName, Term>>;
const TermPattern<MapStructure>& mapStructurePattern();

// One copy of a mapped function, shared by the elements of one mapped structure: a handle of one
// word (copies count themselves in the copy), so that an element's computation stays small. The
// elements of a mapped list also share the list itself (its node), and read their inputs from
// it by index.
class MappedFunction {
public:
  explicit MappedFunction(TermFun fn);
  // The function, with the list node whose elements are the inputs.
  MappedFunction(TermFun fn, TermNode list);
  MappedFunction(const MappedFunction& o);
  MappedFunction(MappedFunction&& o) noexcept : held_(o.held_) { o.held_ = nullptr; }
  MappedFunction& operator=(MappedFunction o) noexcept {
    std::swap(held_, o.held_);
    return *this;
  }
  ~MappedFunction();
  const TermFun& operator*() const noexcept;
  // The input at `index` of the list held with the function.
  const Term& input(std::size_t index) const noexcept;

private:
  struct Held;
  Held* held_;
};

// The deferred element (no annotations, labelled `label`) that calls `f` on `x` when first
// forced and keeps the result, forced through the memo cells it starts with (forceMemos). Makes
// one memo cell; `f` is not called.
Term deferMapElement(const RawString& label, const MappedFunction& f, const Term& x);
// The same for the input at `index` of the list `f` holds: the element's computation is the
// shared handle and the index, and the list lives while an element still needs it.
Term deferListElement(const RawString& label, const MappedFunction& f, std::size_t index);

// The structure of the same shape and keys with every element deferred through the function.
TermAction mapBuiltin(const std::pair<TermFun, MapStructure>& args);

// The definition record "builtin:map": one shared value, "<!map>" then "<!map _>".
const BuiltinDef& mapBuiltinDef();

}  // namespace zarn::script
