// The codecs of the lists, strict lists and maps that InstancesContainers_test.cpp and
// InstancesMap_test.cpp round-trip, compiled once beside the tuple codecs, whose leaf codecs
// they share.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Instances.hpp"

#define ZARN_TESTING_DECODER_ENCODER(...) \
  ZARN_TESTING_DECODER(__VA_ARGS__)       \
  ZARN_TESTING_ENCODER(__VA_ARGS__)

ZARN_TESTING_DECODER_ENCODER(std::vector<bool>)
ZARN_TESTING_DECODER_ENCODER(zarn::codec::StrictList<bool>)
ZARN_TESTING_DECODER_ENCODER(zarn::codec::StrictList<std::vector<bool>>)
ZARN_TESTING_DECODER_ENCODER(std::vector<zarn::codec::StrictList<bool>>)
ZARN_TESTING_DECODER_ENCODER(std::vector<std::vector<std::int64_t>>)
ZARN_TESTING_DECODER_ENCODER(std::map<std::string, bool>)
ZARN_TESTING_DECODER_ENCODER(std::map<std::string, std::int64_t>)
ZARN_TESTING_DECODER_ENCODER(std::map<zarn::codec::ShortBytes, bool>)
ZARN_TESTING_DECODER_ENCODER(std::map<std::string, std::map<std::string, std::vector<std::int64_t>>>)
ZARN_TESTING_ENCODER(std::map<std::int64_t, bool>)
