// Texts that came from a client, made safe for the daemon's output lines.
#pragma once

#include <string>
#include <string_view>

namespace zarn::daemon {

// The text with every control character (C0, DEL, and the UTF-8 forms of C1) replaced by '?',
// except a final line feed, which stays.
std::string printableLine(std::string_view line);

// Writes the printable form of the line to standard output and flushes it.
void putLine(std::string_view line);

}  // namespace zarn::daemon
