// Runs a test body on a thread with a small stack, so that code that nests the stack per element
// of a long or deep value fails in every build, not only in builds with large frames. The body's
// exception is passed on to the caller; this is the evaluation runner on a small stack.
#pragma once

#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script::testing {

using script::runWithSmallStack;

}  // namespace zarn::script::testing
