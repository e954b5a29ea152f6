// The decoder of the optional optional that InstancesTupleNested_test.cpp round-trips, compiled
// once.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_DECODER(std::optional<std::optional<bool>>)
