// The compiled codec of whole plans, and the entry points over values: nesting check, bytes and
// identifiers.
#include "src/Data/VORL/PlanCodec.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::Plan>;

namespace zarn::vorl {

codec::DefaultHylo<Plan, codec::Unit> planEncoder(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<Plan>(c);
}
codec::GetT<Plan> planValueDecoder() { return codec::decodeIncremental<Plan>(codec::buildHylo<Plan>()); }

std::int64_t planMetaNesting(const PlanMeta& m) {
  std::int64_t deepest = 0;
  std::vector<std::pair<const PlanMeta*, std::int64_t>> todo{{&m, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (depth > deepest) deepest = depth;
    if (const auto* d = std::get_if<MetaDict>(&node->value)) {
      for (const auto& entry : d->metaDict) todo.emplace_back(&entry.second, depth + 2);
    } else if (const auto* l = std::get_if<MetaList>(&node->value)) {
      for (const auto& element : l->metaList) todo.emplace_back(&element, depth + 2);
    }
  }
  return deepest;
}

namespace {
void checkNesting(const PlanMeta& m) {
  std::int64_t n = planMetaNesting(m);
  if (n > kMaxPlanMetaNesting)
    throw PlanEncodeError("Metadata nested " + std::to_string(n) + " levels deep, deeper than the limit of " +
                          std::to_string(kMaxPlanMetaNesting));
}

codec::Bytes collect(const std::function<codec::Step<codec::Unit>(const codec::ChunkConsumer&)>& encode) {
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  codec::ChunkConsumer c = [out](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [out, b = std::move(b)] {
      out->insert(out->end(), b.begin(), b.end());
      return codec::Unit{};
    };
  };
  encode(c)();
  return codec::Bytes::adopt(std::move(*out));
}
}  // namespace

codec::Step<codec::Unit> encodePlan(const Plan& p, const codec::ChunkConsumer& c) {
  checkNesting(p.planMeta);
  return codec::runHylo(planEncoder(c), p);
}
codec::Step<codec::Unit> encodePlanMeta(const PlanMeta& m, const codec::ChunkConsumer& c) {
  checkNesting(m);
  return codec::runHylo(planMetaEncoderFor(c), m);
}
codec::Step<codec::Unit> encodeBuild(const Build& b, const codec::ChunkConsumer& c) {
  return codec::runHylo(buildEncoderFor(c), b);
}
codec::Step<codec::Unit> encodeEnvValue(const EnvValue& e, const codec::ChunkConsumer& c) {
  return codec::runHylo(envValueEncoderFor(c), e);
}

codec::Bytes planBytes(const Plan& p) {
  return collect([&](const codec::ChunkConsumer& c) { return encodePlan(p, c); });
}
codec::Bytes planMetaBytes(const PlanMeta& m) {
  return collect([&](const codec::ChunkConsumer& c) { return encodePlanMeta(m, c); });
}
codec::Bytes buildBytes(const Build& b) {
  return collect([&](const codec::ChunkConsumer& c) { return encodeBuild(b, c); });
}
codec::Bytes envValueBytes(const EnvValue& e) {
  return collect([&](const codec::ChunkConsumer& c) { return encodeEnvValue(e, c); });
}

PlanID planIdOf(const Plan& p) {
  codec::Bytes b = planBytes(p);
  return PlanID{sha256Of(std::span<const std::uint8_t>(b.data(), b.size()))};
}
MetaID metaIdOf(const PlanMeta& m) {
  codec::Bytes b = planMetaBytes(m);
  return MetaID{sha256Of(std::span<const std::uint8_t>(b.data(), b.size()))};
}

}  // namespace zarn::vorl
