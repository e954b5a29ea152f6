// The compiled codec of whole plans, and the entry points over values: nesting check, bytes and
// identifiers.
#include "src/Data/VORL/PlanCodec.hpp"

#include <functional>

#include <memory>
#include <utility>
#include <vector>

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PlanDirect.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

// Instantiates the whole-plan codec and offers two ways to encode plan values. The direct path
// checks metadata nesting, builds the complete output through the direct encoders, and then
// returns it as bytes or wraps it in a step that feeds a consumer. The visitor path walks the
// value through the incremental encoders and collects the chunks they emit, without a nesting
// check. Identifiers hash the direct bytes, so a change to that output changes every digest.
template struct zarn::codec::Compiled<zarn::vorl::Plan>;

namespace zarn::vorl {

codec::DefaultHylo<Plan, codec::Unit> planEncoder(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<Plan>(c);
}
codec::GetT<Plan> planVisitorDecoder() { return codec::decodeIncremental<Plan>(codec::buildHylo<Plan>()); }

std::int64_t planMetaNesting(const PlanMeta& m) {
  std::int64_t deepest = 0;
  // Depth grows by 2 per container: a dictionary holding a list holding a string visits depths 1,
  // 3 and 5, so the result is 5. The explicit stack keeps very deep metadata from exhausting the
  // call stack before it can be refused.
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

// Hands the chunks to the consumer, in order, when the step is performed.
codec::Step<codec::Unit> handOver(std::vector<codec::Bytes> chunks, const codec::ChunkConsumer& c) {
  // Shared ownership lets the step be copied cheaply and performed after this call has returned.
  auto all = std::make_shared<const std::vector<codec::Bytes>>(std::move(chunks));
  return [all, c] {
    // The consumer only returns a step; the second call performs it, finishing each chunk before
    // the next is offered.
    for (const codec::Bytes& b : *all) c(b)();
    return codec::Unit{};
  };
}

std::vector<codec::Bytes> collectChunks(const std::function<codec::Step<codec::Unit>(const codec::ChunkConsumer&)>& encode) {
  // The consumer and the steps it returns share this vector, so chunks land in one place however
  // often the encoder copies them.
  auto out = std::make_shared<std::vector<codec::Bytes>>();
  codec::ChunkConsumer c = [out](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [out, b = std::move(b)] {
      out->push_back(b);
      return codec::Unit{};
    };
  };
  encode(c)();
  return std::move(*out);
}
}  // namespace

codec::Step<codec::Unit> encodePlan(const Plan& p, const codec::ChunkConsumer& c) {
  // Must come before the direct encoder, which runs during this call and not when the returned
  // step is performed.
  checkNesting(p.planMeta);
  return handOver(planDirectChunks(p), c);
}
codec::Step<codec::Unit> encodePlanMeta(const PlanMeta& m, const codec::ChunkConsumer& c) {
  checkNesting(m);
  return handOver(planMetaDirectChunks(m), c);
}
codec::Step<codec::Unit> encodeBuild(const Build& b, const codec::ChunkConsumer& c) {
  return handOver(buildDirectChunks(b), c);
}
codec::Step<codec::Unit> encodeEnvValue(const EnvValue& e, const codec::ChunkConsumer& c) {
  return handOver(envValueDirectChunks(e), c);
}

codec::Bytes planBytes(const Plan& p) {
  checkNesting(p.planMeta);
  return planDirectBytes(p);
}
codec::Bytes planMetaBytes(const PlanMeta& m) {
  checkNesting(m);
  return planMetaDirectBytes(m);
}
// A build holds no PlanMeta, so there is no nesting to check here or for environment values.
codec::Bytes buildBytes(const Build& b) { return buildDirectBytes(b); }
codec::Bytes envValueBytes(const EnvValue& e) { return envValueDirectBytes(e); }

std::vector<codec::Bytes> envValueVisitorChunks(const EnvValue& e) {
  // Capturing by reference is sound because collectChunks performs the whole walk before it
  // returns.
  return collectChunks([&](const codec::ChunkConsumer& c) { return codec::runHylo(envValueEncoderFor(c), e); });
}
std::vector<codec::Bytes> buildVisitorChunks(const Build& b) {
  return collectChunks([&](const codec::ChunkConsumer& c) { return codec::runHylo(buildEncoderFor(c), b); });
}
std::vector<codec::Bytes> planMetaVisitorChunks(const PlanMeta& m) {
  return collectChunks([&](const codec::ChunkConsumer& c) { return codec::runHylo(planMetaEncoderFor(c), m); });
}
std::vector<codec::Bytes> planVisitorChunks(const Plan& p) {
  return collectChunks([&](const codec::ChunkConsumer& c) { return codec::runHylo(planEncoder(c), p); });
}

PlanID planIdOf(const Plan& p) {
  // Metadata that is too deep throws here, so such a plan gets no identifier.
  codec::Bytes b = planBytes(p);
  return PlanID{sha256Of(std::span<const std::uint8_t>(b.data(), b.size()))};
}
MetaID metaIdOf(const PlanMeta& m) {
  codec::Bytes b = planMetaBytes(m);
  return MetaID{sha256Of(std::span<const std::uint8_t>(b.data(), b.size()))};
}

}  // namespace zarn::vorl
