// Test helpers: small tree values.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "src/Data/VORL/SourceTree.hpp"

namespace zarn::vorl::testing {

// An empty string leaves the contents at their default instead of holding one empty chunk, in line
// with the rule that pieces are never empty.
inline SourceTree dataFile(const std::string& s, SourcePerm p = SourcePerm::Data) {
  SourceFile f{p, {}};
  if (!s.empty()) f.contents = LazyBytes::fromChunk(Bytes::copy(s));
  return f;
}

inline SourceTree dirOf(std::initializer_list<std::pair<std::string, SourceTree>> entries) {
  SourceDir d;
  // A name listed twice keeps its last tree, so a test that needs duplicate names has to send the
  // events by hand.
  for (const auto& [k, v] : entries) d.entries.insert_or_assign(ShortBytes(k), v);
  return d;
}

inline SourceTree linkTo(const std::string& t) { return SymLink{ShortBytes(t)}; }

// A file whose contents are held in the given chunks.
inline SourceTree chunkedFile(SourcePerm p, const std::vector<std::string>& chunks) {
  std::vector<Bytes> b;
  for (const auto& c : chunks) b.push_back(Bytes::copy(c));
  return SourceFile{p, LazyBytes::fromChunks(std::move(b))};
}

}  // namespace zarn::vorl::testing
