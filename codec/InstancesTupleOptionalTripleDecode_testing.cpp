// The decoder of the triple of optionals that InstancesTupleOptional_test.cpp round-trips,
// compiled once.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_DECODER(std::tuple<std::optional<bool>, std::optional<bool>, std::optional<bool>>)
