// The source-ID cache: one file that remembers, from one run to the next, the SourceID of the
// installed tree of each package. It holds one CBOR map from package identifier to SourceID,
// entries in ascending key order; content that does not decode is an empty cache.
//
// Each use opens the file, reads and decodes the whole map, runs the caller's action on it and
// stores the map the action gives back. The new content is written to a fresh file beside the
// cache and renamed over it, so a use interrupted while writing leaves the old content whole.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Exception.hpp"
#include "jobs/AsyncException.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::client {

using script::SourceIDCache;

// A failure while the cache file was open, wrapping the failure itself. Shown as
// "SourceIDCacheError " and the wrapped failure's text as an argument (parenthesised when it is
// compound); the whole is parenthesised when shown as an argument.
class SourceIDCacheError : public codec::Exception {
public:
  explicit SourceIDCacheError(jobs::SomeException wrapped) : wrapped(std::move(wrapped)) {}
  jobs::SomeException wrapped;
  void showsPrec(std::string& out, int prec) const override;
};

// The cache's file: the cache setting as given followed by "/source.cache".
std::string sourceIDCachePath(const std::string& cacheSetting);

// The map held by `content`; the empty map when it does not hold one (bytes after the map are
// ignored; a key that comes again replaces the earlier entry).
SourceIDCache decodeSourceIDCache(const codec::Bytes& content);
// The same over content that arrives in chunks.
SourceIDCache decodeSourceIDCacheChunks(std::vector<codec::Bytes> chunks);
// The map's encoding: a definite map, keys in ascending order.
codec::Bytes encodeSourceIDCache(const SourceIDCache& cache);

// One use of the cache at `path`: the action gets the stored map and yields its result and the
// map to store. A file that cannot be opened or created, or that another use in this process
// holds open, raises the file's own error (std::system_error naming the path); every failure
// while the file is open, the action's included, raises SourceIDCacheError and leaves the file
// as it was.
std::any useSourceIDCache(const std::string& path,
                          const std::function<std::pair<std::any, SourceIDCache>(const SourceIDCache&)>& action);

// The accessor over the cache at `path`, for the evaluation environment.
script::WithSourceIDCache withSourceIDCache(const std::string& path);

}  // namespace zarn::client
