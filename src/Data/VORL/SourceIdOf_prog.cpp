// Prints the source id of the file-system object at a path: the tree read from disk, encoded and
// hashed as the store would file it, with nothing of it kept. The benchmarks time it against
// archiving and hashing the same tree (tar -cf - | sha256sum).
#include <cstdio>
#include <exception>

#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeRead.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: SourceIdOf PATH\n");
    return 2;
  }
  try {
    zarn::vorl::SourceID id =
        zarn::vorl::sourceIdOf([&](zarn::vorl::SourceTreeSink& sink) { zarn::vorl::readSourceTree(argv[1], sink); });
    std::printf("%s\n", zarn::vorl::encodeBase64Text(id).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SourceIdOf: %s\n", e.what());
    return 1;
  }
  return 0;
}
