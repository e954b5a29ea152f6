// The decoder of the nested value of base types and containers that Instances_fuzz round-trips,
// compiled once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

ZARN_TESTING_DECODER(std::map<std::string, std::tuple<std::vector<std::optional<std::int64_t>>, zarn::codec::StrictList<bool>,
                                             std::pair<zarn::codec::Bytes, std::string>>>)
