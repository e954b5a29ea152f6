// The client's standard output: one buffered stream (C's stdout) through which evaluation results,
// printed text and trace lines all go, so that they keep their order among each other.
#pragma once

#include <string_view>

namespace zarn::script {

// Writes `text` with one call to the stream's buffer; does not flush.
void writeStandardOutput(std::string_view text);
// Writes out what the buffer holds.
void flushStandardOutput();

}  // namespace zarn::script
