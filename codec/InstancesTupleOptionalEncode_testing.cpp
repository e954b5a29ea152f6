// The encoders of the optional values and tuples of them that InstancesTupleOptional_test.cpp
// round-trips, compiled once.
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

ZARN_TESTING_ENCODER(std::optional<std::string>)
ZARN_TESTING_ENCODER(std::tuple<std::optional<bool>, std::optional<bool>, std::optional<bool>>)
