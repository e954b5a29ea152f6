// Whole files read into memory: script texts and error-report excerpts.
#pragma once

#include <string>

namespace zarn::client {

// The whole content of the file at `path`, as bytes. A file that cannot be opened or read raises
// std::system_error whose text names the path and the system's reason.
std::string readWholeFile(const std::string& path);

}  // namespace zarn::client
