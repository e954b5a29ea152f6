// A writer for the store's crash tests: puts byte strings of varied sizes (up to about 300 KB,
// so that a kill lands inside a write as often as between them) into the local store at the
// given root, in every area and under names, until it is killed or has made the given number of
// puts. Each value is one CBOR byte string, as the store tests' values are. A third argument
// "batched" makes it a store that commits its puts in batches (LocalCommits::Batched).
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "codec/CborEncode.hpp"
#include "src/Realize/Store.hpp"

using namespace zarn;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: StorePutLoop root count [each|batched]\n");
    return 2;
  }
  const bool batched = argc > 3 && std::string(argv[3]) == "batched";
  realize::Store store =
      realize::localStore(argv[1], {}, batched ? realize::LocalCommits::Batched : realize::LocalCommits::EachPut);
  long count = std::atol(argv[2]);
  std::mt19937_64 rng(std::random_device{}());
  for (long i = 0; i < count; ++i) {
    std::string payload(rng() % 300000, static_cast<char>('a' + rng() % 26));
    payload += std::to_string(i);
    codec::Bytes b = codec::Bytes::copy(payload);
    realize::ValueWriter write = [&b](const realize::ChunkWriter& sink) {
      sink(codec::cborHeaderChunk(2, static_cast<std::int64_t>(b.size())));
      for (std::size_t at = 0; at < b.size(); at += 4096) sink(b.slice(at, 4096));
    };
    switch (i % 4) {
      case 0:
        store.storePlan.assocPut(write);
        break;
      case 1:
        store.storeTree.assocPut(write);
        break;
      case 2:
        store.storeMeta.assocPut(write);
        break;
      default:
        store.storePutByName("entry-" + std::to_string(i % 7), write);
    }
  }
  store.settle();
  return 0;
}
