// The messages of one client–daemon conversation: what the daemon sends (`ServerPacket`), the
// progress reports it carries (`Progress`), the declared client-side message (`ClientPacket`)
// and the failure of content that does not hash to the identifier it was asked for
// (`HashMismatchError`), with their text forms.
//
// ORDER: the alternative order of every variant and the field order of every record below are
// the wire order (tag = 6 + alternative index, fields in declaration order). Never reorder.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Exception.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/SourceTree.hpp"
#include "src/Data/VORL/SystemName.hpp"

namespace zarn::vorl {

struct Progress;

// The package waits for its dependencies: one entry per dependency with its own progress.
struct BuildingDeps {
  using Entries = std::vector<std::pair<PackageID<SystemName>, Progress>>;
  Entries buildingDeps;
  // The special members are defined below, where Progress is complete.
  BuildingDeps();
  explicit BuildingDeps(Entries deps);
  BuildingDeps(const BuildingDeps&);
  BuildingDeps(BuildingDeps&&) noexcept;
  BuildingDeps& operator=(const BuildingDeps&);
  BuildingDeps& operator=(BuildingDeps&&) noexcept;
  ~BuildingDeps();
  friend bool operator==(const BuildingDeps& a, const BuildingDeps& b);
};

// The package's own build: seconds of the current stage so far, the fraction of it done, and
// the stage's text.
struct MainProgress {
  std::optional<double> progressDuration;
  std::optional<double> progressFraction;
  std::string progressText;
  friend bool operator==(const MainProgress&, const MainProgress&) = default;
};

// ORDER: BuildingDeps (tag 6), MainProgress (tag 7).
struct Progress {
  std::variant<BuildingDeps, MainProgress> value;
  friend bool operator==(const Progress& a, const Progress& b);
};

inline BuildingDeps::BuildingDeps() = default;
inline BuildingDeps::BuildingDeps(Entries deps) : buildingDeps(std::move(deps)) {}
inline BuildingDeps::BuildingDeps(const BuildingDeps&) = default;
inline BuildingDeps::BuildingDeps(BuildingDeps&&) noexcept = default;
inline BuildingDeps& BuildingDeps::operator=(const BuildingDeps&) = default;
inline BuildingDeps& BuildingDeps::operator=(BuildingDeps&&) noexcept = default;
inline BuildingDeps::~BuildingDeps() = default;
inline bool operator==(const BuildingDeps& a, const BuildingDeps& b) { return a.buildingDeps == b.buildingDeps; }
inline bool operator==(const Progress& a, const Progress& b) { return a.value == b.value; }

inline Progress mkBuildingDeps(std::vector<std::pair<PackageID<SystemName>, Progress>> deps) {
  return Progress{BuildingDeps{std::move(deps)}};
}
inline Progress mkMainProgress(std::optional<double> duration, std::optional<double> fraction,
                               std::string text) {
  return Progress{MainProgress{duration, fraction, std::move(text)}};
}

struct AskPlan {
  PlanID askPlan;
};
struct AskSource {
  SourceID askSource;
};
struct SendProgress {
  Progress sendProgress;
};
// Absent: the install succeeded; present: the failure's message.
struct CompletedInstall {
  std::optional<std::string> completedInstall;
};

// ORDER: AskPlan (tag 6), AskSource (7), SendProgress (8), CompletedInstall (9).
struct ServerPacket {
  std::variant<AskPlan, AskSource, SendProgress, CompletedInstall> value;
};

struct InstallPackage {
  PackageID<SystemName> installPackage;
};
struct SendPlan {
  Plan sendPlan;
};
struct SendSource {
  SourceTree sendSource;
};

// Declared for the client's side; the conversation itself sends bare requests and replies.
// ORDER: InstallPackage (tag 6), SendPlan (7), SendSource (8).
struct ClientPacket {
  std::variant<InstallPackage, SendPlan, SendSource> value;
};

// Content that does not hash to the identifier under which it was asked for or stored. Its
// message is its text form at precedence 0.
class HashMismatchError : public codec::Exception {
public:
  HashMismatchError(Sha2_256 expected, Sha2_256 actual);
  const Sha2_256& expectedHash() const { return expected_; }
  const Sha2_256& actualHash() const { return actual_; }
  // "HashMismatchError {expectedHash = <hex>, actualHash = <hex>}", in parentheses from
  // precedence 11 on.
  void showsPrec(std::string& out, int prec) const override;

private:
  Sha2_256 expected_;
  Sha2_256 actual_;
};

[[noreturn]] void throwHashMismatch(const Sha2_256& expected, const Sha2_256& actual);

void showsPrecHashMismatchError(std::string& out, int prec, const HashMismatchError& e);
void showsPrecProgress(std::string& out, int prec, const Progress& p);
void showsPrec(std::string& out, int prec, const Progress& p);
void showsPrec(std::string& out, int prec, const HashMismatchError& e);
// A number as an argument: "(-1.0)", "12.25", "1.0e-2", "NaN", "Infinity".
void showsDoubleArg(std::string& out, double d);

// The line the client writes when its conversation starts.
std::string clientConnectedLine(const PackageID<SystemName>& p);
// The line the daemon writes when it has read a request.
std::string receivedRequestLine(const PackageID<SystemName>& p);

}  // namespace zarn::vorl
