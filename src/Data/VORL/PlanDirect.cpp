// The descriptors of the plan model for the direct codec, derived from the generic declarations
// of PlanHylo.hpp and the plan's tag settings, and the direct entry points.
#include "src/Data/VORL/PlanDirect.hpp"

#include <new>
#include <optional>

#include "codec/DirectDesc.hpp"
#include "codec/HyloTuple.hpp"
#include "src/Data/VORL/PlanHylo.hpp"

namespace zarn::vorl {
// Declared with the visitor codecs of the identifiers (PlanIncremental.hpp).
std::string digestLengthMessage(std::size_t got);
// Both system setters below take their failure text from here, so an unknown code reads alike for
// a SystemName and a MetaSystemName.
std::string systemCodeMessage(std::uint8_t code);
}  // namespace zarn::vorl

namespace zarn::codec::direct {

namespace plan_desc_detail {

// Assigns into `t`, so a Sha2_256 must already live there; the other setters construct in place
// instead. On a refused length the target is left as it was and `error` is filled.
inline bool setDigest(void* t, Bytes payload, std::string& error) {
  auto d = vorl::Sha2_256::fromBytes(payload.span());
  if (!d) {
    error = vorl::digestLengthMessage(payload.size());
    return false;
  }
  *static_cast<vorl::Sha2_256*>(t) = *d;
  return true;
}
// Hands out a span instead of a copy, so the digest must outlive whatever reads it.
inline std::span<const std::uint8_t> digestView(const void* v) {
  return static_cast<const vorl::Sha2_256*>(v)->span();
}

// The code is checked before anything is written: on false no SystemName has been constructed at
// `t`. On true the placement new has started its lifetime, so `t` needs only suitable raw storage.
inline bool setSystem(void* t, std::uint8_t code, std::string& error) {
  std::optional<vorl::SystemName> s = vorl::systemNameFromCode(code);
  if (!s) {
    error = vorl::systemCodeMessage(code);
    return false;
  }
  ::new (t) vorl::SystemName(*s);
  return true;
}
inline std::uint8_t getSystem(const void* v) { return vorl::systemNameCode(*static_cast<const vorl::SystemName*>(v)); }

// Has its own code mapping because a MetaSystemName can also be DefaultSystem, which SystemName
// cannot express.
inline bool setMetaSystem(void* t, std::uint8_t code, std::string& error) {
  std::optional<vorl::MetaSystemName> s = vorl::metaSystemNameFromCode(code);
  if (!s) {
    error = vorl::systemCodeMessage(code);
    return false;
  }
  ::new (t) vorl::MetaSystemName(*s);
  return true;
}
inline std::uint8_t getMetaSystem(const void* v) {
  return vorl::metaSystemNameCode(*static_cast<const vorl::MetaSystemName*>(v));
}

// TargetDep is CBOR true.
inline void setDepType(void* t, bool b) {
  ::new (t) vorl::DepType(b ? vorl::DepType::TargetDep : vorl::DepType::BuildDep);
}
// Must stay the mirror of setDepType: TargetDep gives true, BuildDep gives false.
inline bool getDepType(const void* v) { return *static_cast<const vorl::DepType*>(v) == vorl::DepType::TargetDep; }

}  // namespace plan_desc_detail

// The functions named in a descriptor cast from void*, so they must belong to the very type the
// leaf is specialized for; the compiler cannot check it. These specializations also have to stand
// before the first use of descOf that needs them.
template <>
struct DirectLeaf<vorl::Sha2_256> {
  static constexpr Desc desc{.op = Op::Bytes, .setBytes = &plan_desc_detail::setDigest,
                             .view = &plan_desc_detail::digestView};
};
template <>
struct DirectLeaf<vorl::SystemName> {
  static constexpr Desc desc{.op = Op::Word8, .setWord8 = &plan_desc_detail::setSystem,
                             .getWord8 = &plan_desc_detail::getSystem};
};
template <>
struct DirectLeaf<vorl::MetaSystemName> {
  static constexpr Desc desc{.op = Op::Word8, .setWord8 = &plan_desc_detail::setMetaSystem,
                             .getWord8 = &plan_desc_detail::getMetaSystem};
};
template <>
struct DirectLeaf<vorl::DepType> {
  static constexpr Desc desc{.op = Op::Bool, .setBool = &plan_desc_detail::setDepType,
                             .getBool = &plan_desc_detail::getDepType};
};

// Inherits its settings, so a tag changed in PlanTags reaches the codecs here without an edit.
template <>
struct DirectTags<vorl::Plan> : PlanTags {};

}  // namespace zarn::codec::direct

namespace zarn::vorl {

namespace {
// Decoder and both encoders start from the same descOf<T>(), so one descriptor per type governs
// reading and writing.
template <class T>
codec::GetT<T> decoderOf() {
  return codec::GetT<T>(codec::direct::DecodeP<T>{codec::direct::descOf<T>()});
}
// `&v` loses its type in the call; taking descriptor and value from the same T keeps the casts in
// the getters valid.
template <class T>
codec::Bytes bytesOf(const T& v) {
  return codec::direct::encodeBytes(*codec::direct::descOf<T>(), &v);
}
template <class T>
std::vector<codec::Bytes> chunksOf(const T& v) {
  return codec::direct::encodeChunks(*codec::direct::descOf<T>(), &v);
}
}  // namespace

// These plain functions instantiate the templates here, so callers need only the header and not
// the descriptors.
codec::GetT<EnvValue> envValueDirectDecoder() { return decoderOf<EnvValue>(); }
codec::GetT<Build> buildDirectDecoder() { return decoderOf<Build>(); }
codec::GetT<PlanMeta> planMetaDirectDecoder() { return decoderOf<PlanMeta>(); }
codec::GetT<Plan> planDirectDecoder() { return decoderOf<Plan>(); }

codec::Bytes envValueDirectBytes(const EnvValue& e) { return bytesOf(e); }
codec::Bytes buildDirectBytes(const Build& b) { return bytesOf(b); }
codec::Bytes planMetaDirectBytes(const PlanMeta& m) { return bytesOf(m); }
codec::Bytes planDirectBytes(const Plan& p) { return bytesOf(p); }

std::vector<codec::Bytes> envValueDirectChunks(const EnvValue& e) { return chunksOf(e); }
std::vector<codec::Bytes> buildDirectChunks(const Build& b) { return chunksOf(b); }
std::vector<codec::Bytes> planMetaDirectChunks(const PlanMeta& m) { return chunksOf(m); }
std::vector<codec::Bytes> planDirectChunks(const Plan& p) { return chunksOf(p); }

}  // namespace zarn::vorl
