// Field access: reading one named field out of a dictionary, a per-system value (its fields are
// the system names) or a plan (its fields are its components); the field accessor behind the
// selector syntax value.name and the "lookup-in" builtin behind value[name].
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "src/Zarn/Script/Syntax.hpp"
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

// The field that a field accessor reads: its name, and the place among a dictionary's entries
// where the accessor found it last. The dictionaries that one place of a script reads a field
// of mostly have the same keys, and so the field at the same place: it is looked for there
// first, and searched for only where it is not there.
class FieldName {
public:
  explicit FieldName(std::string name) : name_(std::move(name)) {}
  FieldName(const FieldName&) = delete;
  FieldName& operator=(const FieldName&) = delete;

  const std::string& name() const noexcept { return name_; }
  // The value of the field in `entries`; null where they have none. (Entries over a shared
  // dictionary have no place of their own: they are looked up where they are.)
  const Term* lookup(const DictEntries& entries) const noexcept {
    const DictEntries::value_type* e = entries.sortedAt(at_.load(std::memory_order_relaxed));
    if (e && DictEntries::keyEqual(e->first, name_)) return &e->second;
    return search(entries);
  }

private:
  const Term* search(const DictEntries& entries) const noexcept;

  std::string name_;
  // Any thread may move it; a place it gives is checked before it is read.
  mutable std::atomic<std::uint32_t> at_{0};
};

// fieldBuiltin for the name of `field`, which finds it in a dictionary as FieldName::lookup does.
Term fieldBuiltin(const FieldName& field, const Term& value);

// The field that `fn` reads where it is a field accessor "<!field <name>>" made here; null where
// it is any other function.
const FieldName* fieldAccessorField(const TermFun& fn);
// The name of that field; null where `fn` is no such accessor.
const std::string* fieldAccessorName(const TermFun& fn);

// The builtin "builtin:field:<name>": one function value "<!field <name>>", made once per
// record, that applies fieldBuiltin with the name to its argument.
BuiltinDef fieldBuiltinDef(const std::string& name);
// What a record of fieldBuiltinDef reads: its accessor, the same in every environment, and the
// field that reads.
struct FieldRecord {
  Term accessor;
  const FieldName* field;
};
// That of `def` where it is a record of fieldBuiltinDef; null for any other record. It lives as
// long as the record.
const FieldRecord* fieldBuiltinRecord(const BuiltinDef& def);

// How many steps of a chain of field reads (`b.n1.n2 ... nk`: a field accessor applied to what
// the accessor before it gives, the first applied to the base b) are read in one walk; the rest of
// a longer chain is its base, read the same way.
inline constexpr std::size_t kFieldChain = 16;

// The steps of a chain of field reads below its last one, as a walk from the tree the last
// accessor is applied to finds them, evaluating nothing: for each, its field, its record's
// accessor and the tree it is applied to, and how the walk ends.
struct FieldChainSteps {
  // Where the tree of the deepest step is no application (the first step reads the base), an
  // application of anything but a field's record, or the rest of a longer chain (the base is that
  // application), or an application of another builtin (the base is what that gives).
  enum class End : unsigned char { Leaf, Application, Builtin };
  std::size_t n = 1;  // the steps, the last one's own (at 0, which is the reader's) included
  const FieldName* names[kFieldChain];
  const Term* accessors[kFieldChain];
  const SyntaxTree* args[kFieldChain];
  End end = End::Leaf;
};

// The steps of the chain below `x`. The walk finds the same ones at every read of one tree, whose
// records and trees stay where they are while the tree lives: the first walk of a tree keeps them,
// with the tree, for every later read (a slot is filled once, on any thread, and kept for the
// whole run), and a tree whose slot holds another is walked each time, into `mine`. (A tree that
// is no application has no step below, which `mine` says as it is made.)
const FieldChainSteps& fieldChainSteps(const SyntaxTree& x, FieldChainSteps& mine);

// The builtin "builtin:lookup": one shared function value "<!lookup>" that takes a field
// name as text and yields the field accessor for it (a non-text gives the matcher's error value).
const BuiltinDef& lookupBuiltin();

}  // namespace zarn::script
