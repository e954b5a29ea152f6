// The encoders of the nested optionals that InstancesTupleNested_test.cpp round-trips, compiled once.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_ENCODER(std::optional<std::optional<bool>>)
ZARN_TESTING_ENCODER(std::optional<std::vector<bool>>)
