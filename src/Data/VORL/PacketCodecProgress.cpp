// The compiled codec of progress reports; nested reports go through this same codec.
#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"

template struct zarn::codec::Compiled<zarn::vorl::Progress>;
