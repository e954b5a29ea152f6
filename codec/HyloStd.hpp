// Every visitor implementation of the framework: leaves, texts, lazy byte strings and texts,
// lists, strict lists, maps, pairs, tuples and optional values.
#pragma once

#include "codec/Hylo.hpp"
#include "codec/HyloBytes.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/HyloMap.hpp"
#include "codec/HyloText.hpp"
#include "codec/HyloTuple.hpp"
