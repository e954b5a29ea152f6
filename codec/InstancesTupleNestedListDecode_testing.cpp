// The decoder of the optional list that InstancesTupleNested_test.cpp round-trips, compiled once.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_DECODER(std::optional<std::vector<bool>>)
