// Progress reports of the daemon, as the client's progress callbacks receive them. The client
// reads none of their fields; it hands each report on unchanged.
//
// This is the data model only; the wire codec of these reports belongs with the other wire
// messages and replaces this header when it lands.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/Data/VORL/Plan.hpp"

namespace zarn::realize {

struct Progress;

// The package waits for its dependencies: one entry per dependency with its own progress.
struct BuildingDeps {
  std::vector<std::pair<vorl::PackageID<vorl::SystemName>, Progress>> deps;
};
// The package's own build: seconds of the current stage, fraction done, the stage's text.
struct MainProgress {
  std::optional<double> seconds;
  std::optional<double> fraction;
  std::string text;
};

struct Progress {
  // ORDER: BuildingDeps, MainProgress; the order fixes the wire tags.
  std::variant<BuildingDeps, MainProgress> v;
};

}  // namespace zarn::realize
