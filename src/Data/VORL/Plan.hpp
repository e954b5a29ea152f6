// The plan model: how one package is produced, and the identifiers that name packages and
// components.
//
// ORDER: the alternative order of every variant and the field order of every record below are
// the order in which the encoding writes them; they fix the bytes of stored and transmitted
// plans and so their digests. Never reorder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "src/Data/VORL/DefaultMap.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/ShowText.hpp"
#include "src/Data/VORL/SystemName.hpp"

namespace zarn::vorl {

// ---------------------------------------------------------------------------------------------
// Identifiers

// One installable package: a system, the plan that produces it and a component of that plan.
// `PackageID<SystemName>` names packages in install requests, progress and package paths;
// `PackageID<MetaSystemName>` is the package reference written inside plans.
// Ordered field by field: system, plan digest bytes, name bytes.
template <class S>
struct PackageID {
  S system;
  PlanID plan;
  std::string name;

  friend bool operator==(const PackageID&, const PackageID&) = default;
  friend auto operator<=>(const PackageID&, const PackageID&) = default;
};

template <class S>
PackageID<S> mkPackageIDCon(S system, PlanID plan, std::string name) {
  return PackageID<S>{std::move(system), plan, std::move(name)};
}

// Three-way comparison of two package ids given the system type's comparison.
template <class S, class CmpSys>
std::strong_ordering comparePackageIdWorker(CmpSys&& cmpSys, const S& sa, const PlanID& pa,
                                            std::string_view na, const S& sb, const PlanID& pb,
                                            std::string_view nb) {
  if (auto c = cmpSys(sa, sb); c != 0) return c;
  if (auto c = pa <=> pb; c != 0) return c;
  return na <=> nb;
}

template <class S, class CmpSys>
bool lessThanPackageIdWorker(CmpSys&& cmpSys, const S& sa, const PlanID& pa, std::string_view na,
                             const S& sb, const PlanID& pb, std::string_view nb) {
  return comparePackageIdWorker(cmpSys, sa, pa, na, sb, pb, nb) < 0;
}

// Mapping over the system keeps the plan and the name.
template <class S, class F>
auto mapPackageIdSystem(F&& f, const PackageID<S>& p) {
  return mkPackageIDCon(f(p.system), p.plan, p.name);
}

// One component of a plan. Ordered by plan digest bytes, then name bytes.
struct ComponentID {
  PlanID plan;
  std::string name;

  friend bool operator==(const ComponentID&, const ComponentID&) = default;
  friend std::strong_ordering operator<=>(const ComponentID&, const ComponentID&) = default;
};

inline ComponentID mkComponentIDCon(PlanID plan, std::string name) {
  return ComponentID{plan, std::move(name)};
}

inline std::strong_ordering compareComponentID(const ComponentID& a, const ComponentID& b) {
  return a <=> b;
}

// ComponentID <43-character digest text> "<name>", enclosed in parentheses at precedence 11 or
// more.
void showsPrecComponentID(std::string& out, int prec, const ComponentID& c);
inline void showsPrec(std::string& out, int prec, const ComponentID& c) {
  showsPrecComponentID(out, prec, c);
}

// The package of the component `c` built for the system `s`.
template <class S>
PackageID<S> systemPackageID(S s, const ComponentID& c) {
  return mkPackageIDCon(std::move(s), c.plan, c.name);
}
template <class S>
PackageID<S> componentPackageID(const ComponentID& c, S s) {
  return mkPackageIDCon(std::move(s), c.plan, c.name);
}

// One command build: a plan for one system. The daemon keys its command builds by it.
template <class S>
struct BuildID {
  S system;
  PlanID plan;

  friend bool operator==(const BuildID&, const BuildID&) = default;
  friend auto operator<=>(const BuildID&, const BuildID&) = default;
};

template <class S>
BuildID<S> mkBuildIDCon(S system, PlanID plan) {
  return BuildID<S>{std::move(system), plan};
}

template <class S, class F>
auto mapBuildIdSystem(F&& f, const BuildID<S>& b) {
  return mkBuildIDCon(f(b.system), b.plan);
}

// A path below a root: the root and the components, outermost first.
template <class R>
struct PathFrom {
  R root;
  std::vector<std::string> components;

  friend bool operator==(const PathFrom&, const PathFrom&) = default;
};

template <class R, class F>
auto mapPathFromRoot(F&& f, const PathFrom<R>& p) {
  using Q = std::decay_t<decltype(f(p.root))>;
  return PathFrom<Q>{f(p.root), p.components};
}

// The root of a location: the build of a plan, or a source tree.
struct BuildRoot {
  PlanID plan;
  friend bool operator==(const BuildRoot&, const BuildRoot&) = default;
};
struct SourceRoot {
  SourceID source;
  friend bool operator==(const SourceRoot&, const SourceRoot&) = default;
};
// ORDER: BuildRoot, SourceRoot.
using AbsoluteRoot = std::variant<BuildRoot, SourceRoot>;

// ---------------------------------------------------------------------------------------------
// Package paths: "%s/%s.%s" of the system text, the plan digest text and the component name.

// The package path of `p`, e.g. "linux-x86-64/<43 characters>.out". The name is copied as it
// is, neither escaped nor checked.
std::string packageIdToPath(const PackageID<SystemName>& p);
// The same, with "default" as the system part of DefaultSystem.
std::string metaPackageIdToPath(const PackageID<MetaSystemName>& p);
// Parses a package path: the system text up to the first "/", the digest text up to the first
// "." after it, the rest as the name (empty without a "."). Nothing when the digest text
// decodes to fewer than 32 bytes or the system text is not one of the three system names.
std::optional<PackageID<SystemName>> packageIdFromPath(std::string_view text);

// `s`, "/", then `component`, with no normalisation.
std::string appendPathComponent(std::string_view s, std::string_view component);
// `start` with each component appended in order.
std::string renderPathFrom(std::string_view start, const std::vector<std::string>& components);

// A package id displays as its package path, whatever the precedence.
inline void showsPrec(std::string& out, int /*prec*/, const PackageID<SystemName>& p) {
  out += packageIdToPath(p);
}
inline void showsPrec(std::string& out, int /*prec*/, const PackageID<MetaSystemName>& p) {
  out += metaPackageIdToPath(p);
}

// ---------------------------------------------------------------------------------------------
// Plans

// ORDER: TargetDep, BuildDep (encoded as CBOR true and false).
enum class DepType : std::uint8_t { TargetDep, BuildDep };

// One value of an environment entry. A file entry has its text written to a file whose path
// the variable then holds; a plain entry sets the variable to the text.
struct EnvString {
  bool envStringIsFile = false;
  std::string envStringText;

  friend bool operator==(const EnvString&, const EnvString&) = default;
};

// A per-system value over system names.
template <class V>
using PerSystem = DefaultMap<SystemName, V>;

// A per-system package reference inside a plan.
using PackageRef = PerSystem<PackageID<MetaSystemName>>;

struct Dependencies {
  DepType depType;
  std::vector<PackageRef> depPackages;
  friend bool operator==(const Dependencies&, const Dependencies&) = default;
};
struct VarValue {
  PerSystem<EnvString> varValue;
  friend bool operator==(const VarValue&, const VarValue&) = default;
};
// ORDER: Dependencies, VarValue.
using EnvValue = std::variant<Dependencies, VarValue>;

struct CommandLimits {
  PerSystem<std::int64_t> limitsMemory;
  std::vector<std::string> limitsExtraPaths;
  friend bool operator==(const CommandLimits&, const CommandLimits&) = default;
};

// Run a program in a build environment.
struct CommandBuild {
  PathFrom<ComponentID> builderPath;
  std::vector<std::string> builderArgs;
  std::map<std::string, std::vector<std::string>> builderComponents;
  std::map<std::string, EnvValue> builderEnv;
  CommandLimits builderLimits;
  friend bool operator==(const CommandBuild&, const CommandBuild&) = default;
};

// Unpack source trees: per component name, a per-system tree and the per-system packages the
// component depends on.
struct SourceBuild {
  std::map<std::string, std::pair<PerSystem<SourceID>, std::vector<PackageRef>>> sourceComponents;
  friend bool operator==(const SourceBuild&, const SourceBuild&) = default;
};

// The package is a component of another plan.
struct IndirectBuild {
  ComponentID indirectComponent;
  friend bool operator==(const IndirectBuild&, const IndirectBuild&) = default;
};

// ORDER: CommandBuild, SourceBuild, IndirectBuild.
using Build = std::variant<CommandBuild, SourceBuild, IndirectBuild>;

// Free-form metadata; nests without limit.
struct PlanMeta;
struct MetaDict {
  std::map<std::string, PlanMeta> metaDict;
  friend bool operator==(const MetaDict&, const MetaDict&);
};
struct MetaList {
  std::vector<PlanMeta> metaList;
  friend bool operator==(const MetaList&, const MetaList&);
};
struct MetaString {
  std::string metaString;
  friend bool operator==(const MetaString&, const MetaString&) = default;
};
struct MetaNumber {
  std::int64_t metaNumber = 0;
  friend bool operator==(const MetaNumber&, const MetaNumber&) = default;
};
struct MetaBool {
  bool metaBool = false;
  friend bool operator==(const MetaBool&, const MetaBool&) = default;
};
struct MetaPlan {
  PlanID metaPlan;
  friend bool operator==(const MetaPlan&, const MetaPlan&) = default;
};
struct MetaRef {
  MetaID metaRef;
  friend bool operator==(const MetaRef&, const MetaRef&) = default;
};
struct MetaByteString {
  codec::Bytes metaByteString;
  friend bool operator==(const MetaByteString&, const MetaByteString&) = default;
};

// ORDER: the alternative index + 6 is the CBOR tag of each alternative.
struct PlanMeta {
  using Variant = std::variant<MetaDict, MetaList, MetaString, MetaNumber, MetaBool, MetaPlan,
                               MetaRef, MetaByteString>;
  Variant value;

  PlanMeta() : value(MetaDict{}) {}
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, PlanMeta>>>
  PlanMeta(T&& v) : value(std::forward<T>(v)) {}

  friend bool operator==(const PlanMeta&, const PlanMeta&) = default;
};

inline bool operator==(const MetaDict& a, const MetaDict& b) { return a.metaDict == b.metaDict; }
inline bool operator==(const MetaList& a, const MetaList& b) { return a.metaList == b.metaList; }

// How one package is produced, with its metadata.
struct Plan {
  Build planBuild;
  PlanMeta planMeta;
  friend bool operator==(const Plan&, const Plan&) = default;
};

inline Plan mkPlan(Build build, PlanMeta meta) { return Plan{std::move(build), std::move(meta)}; }

}  // namespace zarn::vorl
