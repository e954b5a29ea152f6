// Writing the client's texts to a standard stream.
#pragma once

#include <cstdio>
#include <string_view>

namespace zarn::client {

// Writes the bytes of `text` to `out` as they are (no format directives are read); a failed write
// raises std::system_error. The process's batched store puts are settled first
// (realize::settleDeferredPuts), so that what the text names is durable before it goes out.
void writeOut(std::FILE* out, std::string_view text);

}  // namespace zarn::client
