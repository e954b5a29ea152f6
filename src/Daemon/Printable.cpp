/*
 * Rewrites a line byte by byte into a new string, then writes that string to stdout with one
 * fwrite and a flush.
 */
#include "src/Daemon/Printable.hpp"

#include <cstdio>

namespace zarn::daemon {

std::string printableLine(std::string_view line) {
  bool endsWithNewline = !line.empty() && line.back() == '\n';
  if (endsWithNewline) line.remove_suffix(1);
  std::string out;
  out.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      out += '?';
      // The second byte is used up with the first, so C2 9B gives one '?' and not two.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (endsWithNewline) out += '\n';
  return out;
}

void putLine(std::string_view line) {
  std::string shown = printableLine(line);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zarn::daemon
