// Single-assignment cells and computations that run at most once, with detection of a
// computation that waits for its own result: the codec's, under the script library's names.
#pragma once

#include "codec/Once.hpp"
#include "codec/Step.hpp"

namespace zarn::script {

using codec::CyclicEvaluation;
using codec::Lazy;
using codec::OnceSlot;
using codec::SlotBase;

}  // namespace zarn::script
