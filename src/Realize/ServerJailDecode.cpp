// The jail record's decoders.
#include "src/Realize/ServerJail.hpp"
#include "src/Realize/ServerJailCodec.hpp"

namespace zarn::realize {

// buildHylo makes the record from the finished parse; the GetT wrapper is what callers run over
// chunks, as the tests do.
codec::GetT<JailInfo> decodeJailInfo() {
  return codec::GetT<JailInfo>(codec::decodeIncremental<JailInfo>(codec::buildHylo<JailInfo>()));
}

codec::GetT<JailLimits> decodeJailLimits() {
  return codec::GetT<JailLimits>(codec::decodeIncremental<JailLimits>(codec::buildHylo<JailLimits>()));
}

}  // namespace zarn::realize
