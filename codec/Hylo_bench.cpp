// Throughput of the visitor framework: rebuilding and running over large lists of leaves and
// of records, the paths every decoder and encoder of a container takes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "codec/HyloStd.hpp"

namespace zarn::codec {
namespace {

struct Rec {
  std::int64_t a = 0;
  std::string b;
  bool c = false;
};

}  // namespace
// An explicit specialisation must stand in a namespace enclosing the template, so the unnamed
// namespace is closed before it and reopened after it.
template <> struct Generic<Rec> : Record<Rec, &Rec::a, &Rec::b, &Rec::c> {};
namespace {

// Holds 0 to n - 1 in order; n = 0 gives an empty list.
std::vector<std::int64_t> ints(std::size_t n) {
  std::vector<std::int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int64_t>(i);
  return v;
}

void BM_RebuildIntList(benchmark::State& state) {
  auto xs = ints(static_cast<std::size_t>(state.range(0)));
  // The visitor is built once outside the loop, so its making is not timed.
  auto b = buildHylo<std::vector<std::int64_t>>();
  for (auto _ : state) benchmark::DoNotOptimize(performHylo(b, xs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// 1 << 20 is 1,048,576 elements; the record list uses 1 << 16, which is 65,536.
BENCHMARK(BM_RebuildIntList)->Arg(1 << 20);

// A counting visitor that reuses one element layer: the encoder's shape.
void BM_RunIntList(benchmark::State& state) {
  auto xs = ints(static_cast<std::size_t>(state.range(0)));
  auto leaf = mkFreeHylo<DefaultHyloOf<std::int64_t>, Box>(
      SimpleHylo<std::int64_t, Box>{[](std::int64_t) { return pure(Box()); }},
      [](Box b) { return pure(std::move(b)); });
  // The lambda returns a copy of the same leaf on every call, and the last callback yields 0, so
  // the loop measures the walk and not the building of a result.
  List_Hylo<std::int64_t, std::size_t> v{pure(Box()), [leaf](Box) { return leaf; },
                                         [](Box) { return pure(std::size_t{0}); }};
  for (auto _ : state) benchmark::DoNotOptimize(performHylo(v, xs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunIntList)->Arg(1 << 20);

void BM_RebuildRecordList(benchmark::State& state) {
  std::vector<Rec> xs(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = Rec{static_cast<std::int64_t>(i), "name", i % 2 == 0};
  auto b = buildHylo<std::vector<Rec>>();
  for (auto _ : state) benchmark::DoNotOptimize(performHylo(b, xs));
  // Counts one item per record, not one per field.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RebuildRecordList)->Arg(1 << 16);

void BM_RebuildLazyBytes(benchmark::State& state) {
  // 256 chunks of 4096 bytes make 1 MiB per iteration, the figure reported to SetBytesProcessed
  // below.
  std::vector<Bytes> chunks(256, Bytes::copy(std::string(4096, 'x')));
  LazyBytes v = LazyBytes::fromChunks(chunks);
  auto b = buildHylo<LazyBytes>();
  for (auto _ : state) benchmark::DoNotOptimize(performHylo(b, v).chunks());
  state.SetBytesProcessed(state.iterations() * 256 * 4096);
}
BENCHMARK(BM_RebuildLazyBytes);

}  // namespace
}  // namespace zarn::codec
