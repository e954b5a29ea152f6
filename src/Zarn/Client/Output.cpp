#include "src/Zarn/Client/Output.hpp"

#include <cerrno>
#include <system_error>

#include "src/Realize/Store.hpp"

namespace zarn::client {

void writeOut(std::FILE* out, std::string_view text) {
  if (text.empty()) return;
  // What the text names of the store is durable before it leaves the process.
  realize::settleDeferredPuts();
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size())
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "write to standard output");
}

}  // namespace zarn::client
