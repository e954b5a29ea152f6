/*
 * Makes the progress values a job reports at its stages, and looks up the expected log size in a
 * plan's metadata. The running stage in the header divides the current log size by that number to
 * get its fraction.
 */
#include "src/Realize/ServerProgress.hpp"

namespace zarn::realize {

const vorl::Progress initializingProgress = vorl::mkMainProgress(std::nullopt, std::nullopt, "initializing");
const vorl::Progress idleProgress = vorl::mkMainProgress(std::nullopt, std::nullopt, "idle");
const vorl::Progress cleaningUpProgress = vorl::mkMainProgress(std::nullopt, std::nullopt, "cleaning up");

std::optional<std::int64_t> expectedLogSize(const vorl::PlanMeta& meta) {
  // get_if gives null for another kind of value, so a wrong shape ends in nothing and does not
  // throw.
  const auto* top = std::get_if<vorl::MetaDict>(&meta.value);
  if (!top) return std::nullopt;
  auto info = top->metaDict.find("build-info");
  if (info == top->metaDict.end()) return std::nullopt;
  const auto* inner = std::get_if<vorl::MetaDict>(&info->second.value);
  if (!inner) return std::nullopt;
  auto size = inner->metaDict.find("log-size");
  if (size == inner->metaDict.end()) return std::nullopt;
  const auto* n = std::get_if<vorl::MetaNumber>(&size->second.value);
  if (!n) return std::nullopt;
  return n->metaNumber;
}

vorl::Progress unpackingProgress(double seconds, std::int64_t done, std::int64_t total) {
  // Both counts are converted before dividing; in integers 1 of 4 would give 0, not 0.25.
  return vorl::mkMainProgress(seconds, static_cast<double>(done) / static_cast<double>(total), "unpacking");
}

vorl::Progress runningProgress(double seconds, std::optional<double> fraction) {
  return vorl::mkMainProgress(seconds, fraction, "running");
}

}  // namespace zarn::realize
