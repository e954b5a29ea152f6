// The encoders of the nested optionals that InstancesTupleNested_test.cpp round-trips, compiled once.
// g++ 12 at -O2 reports the move of a small value held in a Box, made while encoding a
// constructor without fields, as possibly uninitialised; only the value's own bytes are copied
// (the sanitizer build checks it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_ENCODER(std::optional<std::optional<bool>>)
ZARN_TESTING_ENCODER(std::optional<std::vector<bool>>)
