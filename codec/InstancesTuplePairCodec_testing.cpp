// The codecs of the pairs and the optional integer that InstancesTuple_test.cpp and
// InstancesTupleErrors_test.cpp check, compiled once beside the other tuple codecs, whose
// element codecs they share.

#include <cstdint>
#include <optional>
#include <utility>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_DECODER(std::pair<std::int64_t, std::int64_t>)
ZARN_TESTING_ENCODER(std::pair<std::int64_t, std::int64_t>)
ZARN_TESTING_ENCODER(std::pair<bool, bool>)
ZARN_TESTING_DECODER(std::optional<std::int64_t>)
