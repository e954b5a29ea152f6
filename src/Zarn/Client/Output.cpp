#include "src/Zarn/Client/Output.hpp"

#include <cerrno>
#include <system_error>

namespace zarn::client {

void writeOut(std::FILE* out, std::string_view text) {
  if (text.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "write to standard output");
}

}  // namespace zarn::client
