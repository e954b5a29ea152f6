// The encoders of the triples and quadruples that InstancesTupleWide_test.cpp round-trips, compiled once.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_ENCODER(std::tuple<std::int64_t, bool, std::string>)
ZARN_TESTING_ENCODER(std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>)
