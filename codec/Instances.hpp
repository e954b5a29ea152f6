// The codecs (Incremental implementations) of the base types and containers, in one include:
// booleans, integers, bytes, byte strings, lazy byte strings, texts, lazy texts, plain lists,
// strict lists, maps, pairs, triples, 4-tuples and optional values.
#pragma once

#include "codec/InstancesBool.hpp"
#include "codec/InstancesContainers.hpp"
#include "codec/InstancesLeaf.hpp"
#include "codec/InstancesText.hpp"
#include "codec/InstancesTuple.hpp"
