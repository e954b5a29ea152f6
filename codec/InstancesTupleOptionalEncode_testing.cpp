// The encoders of the optional values and tuples of them that InstancesTupleOptional_test.cpp
// round-trips, compiled once.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_ENCODER(std::optional<std::string>)
ZARN_TESTING_ENCODER(std::tuple<std::optional<bool>, std::optional<bool>, std::optional<bool>>)
