// The daemon's build keys and its own failure kinds.
//
// A `BuildKey` names one unit of shared build work: a command build of a plan on a system (shared
// by all of that plan's components) or the build of one component. Keys order by alternative
// (component keys first), then system, plan digest bytes and component name bytes.
//
// The failures' texts are what a client receives, so every character is fixed: compound forms
// are parenthesised from precedence 11 on, except `WithinPackage`, which never is.
#pragma once

#include <compare>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "jobs/AsyncException.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Realize/Client.hpp"

namespace zarn::realize {

struct BuildKey {
  // ORDER: ComponentBuildKey, CommandBuildKey.
  std::variant<vorl::PackageID<vorl::SystemName>, vorl::BuildID<vorl::SystemName>> v;

  friend bool operator==(const BuildKey&, const BuildKey&) = default;
  friend std::strong_ordering operator<=>(const BuildKey&, const BuildKey&) = default;
};

inline BuildKey ComponentBuildKey(vorl::PackageID<vorl::SystemName> p) { return BuildKey{std::move(p)}; }
inline BuildKey CommandBuildKey(vorl::BuildID<vorl::SystemName> b) { return BuildKey{std::move(b)}; }
inline std::strong_ordering compare(const BuildKey& a, const BuildKey& b) { return a <=> b; }

// The jail step of a package's command build failed with the held failure.
class JobError : public jobs::Exception {
public:
  explicit JobError(jobs::SomeException inner) : inner(std::move(inner)) {}
  jobs::SomeException inner;
  void showsPrec(std::string& out, int prec) const override;
};

// A plan lacks a requested component; `available` are the names it has, ascending.
class MissingComponent : public jobs::Exception {
public:
  MissingComponent(vorl::PlanID plan, std::string component, std::vector<std::string> available)
      : plan(plan), component(std::move(component)), available(std::move(available)) {}
  vorl::PlanID plan;
  std::string component;
  std::vector<std::string> available;
  void showsPrec(std::string& out, int prec) const override;
};

// The logged part of a package's command build failed with the held failure.
class WithinPackage : public jobs::Exception {
public:
  WithinPackage(vorl::PackageID<vorl::SystemName> package, jobs::SomeException inner)
      : package(std::move(package)), inner(std::move(inner)) {}
  vorl::PackageID<vorl::SystemName> package;
  jobs::SomeException inner;
  void showsPrec(std::string& out, int prec) const override;
};

[[noreturn]] void throwJobError(jobs::SomeException inner);
[[noreturn]] void throwMissingComponent(const vorl::Sha2_256& plan, const std::string& component,
                                        std::vector<std::string> available);

// Raises `MissingComponent` with the keys of `components` (ascending) as the available names.
template <class V, class C>
[[noreturn]] void throwMissingComponent(const vorl::Sha2_256& plan, const std::string& component,
                                        const std::map<std::string, V, C>& components) {
  std::vector<std::string> names;
  names.reserve(components.size());
  for (const auto& kv : components) names.push_back(kv.first);
  throwMissingComponent(plan, component, std::move(names));
}

}  // namespace zarn::realize
