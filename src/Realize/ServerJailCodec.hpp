// Private to the jail record's codec units (ServerJail.cpp, ServerJailDecode.cpp): the generic
// record layout of both records, which instantiates the codec framework. Include it nowhere else;
// everyone else calls the entry points of ServerJail.hpp.
#pragma once

#include "codec/GenericCodec.hpp"
#include "codec/Hylo.hpp"
#include "codec/Instances.hpp"
#include "src/Realize/ServerJail.hpp"

namespace zarn::codec {
template <>
struct Generic<realize::JailLimits>
    : Record<realize::JailLimits, &realize::JailLimits::limitsBuildDir, &realize::JailLimits::limitsMemory> {};
template <>
struct Generic<realize::JailInfo>
    : Record<realize::JailInfo, &realize::JailInfo::jailArgs, &realize::JailInfo::jailFileName,
             &realize::JailInfo::jailLimits, &realize::JailInfo::jailEnv, &realize::JailInfo::jailPaths> {};
// One constructor each, not always tagged: tag = index + 6 would be written only for several.
template <>
struct Incremental<realize::JailLimits> : GenericIncremental<realize::JailLimits> {};
template <>
struct Incremental<realize::JailInfo> : GenericIncremental<realize::JailInfo> {};
}  // namespace zarn::codec
