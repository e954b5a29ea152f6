// Runners of the resumable parser: they own the input, answer each Partial with the next chunk
// and turn Done and Error into ordinary results.
//  - runGetTOnChunks: over chunks held in memory; gives the value and every unconsumed byte.
//  - runGetTWith: over a chunk source; an empty chunk from the source is the end of input.
//  - runGetTFile: over a file read on demand; failures raise FileParseError.
// The end of input is never signalled to the parser: a runner whose input runs out while the
// parser still answers Partial ends with "Reached end-of-input before producing a result".
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Exception.hpp"
#include "codec/Show.hpp"
#include "codec/GetT.hpp"
#include "codec/LazyBytes.hpp"

namespace zarn::codec {

inline constexpr const char* kEndOfInputMessage = "Reached end-of-input before producing a result";

// Either a failure message or a value.
template <class T>
class ParseOutcome {
public:
  static ParseOutcome failure(std::string m) { return ParseOutcome(std::in_place_index<0>, std::move(m)); }
  static ParseOutcome success(T v) { return ParseOutcome(std::in_place_index<1>, std::move(v)); }
  bool ok() const { return v_.index() == 1; }
  T& value() { return *std::get_if<1>(&v_); }
  const T& value() const { return *std::get_if<1>(&v_); }
  const std::string& message() const { return *std::get_if<0>(&v_); }

private:
  template <std::size_t I, class X>
  ParseOutcome(std::in_place_index_t<I> i, X&& x) : v_(i, std::forward<X>(x)) {}
  std::variant<std::string, T> v_;
};

// Drives a parser with chunks from `next()` (an optional chunk; absent is the end of input)
// until it is done or fails. Gives the value and the unconsumed rest of the last chunk.
template <Parser P, class Next>
ParseOutcome<std::pair<parser_value_t<P>, Bytes>> driveGetT(const P& parser, Next&& next) {
  using A = parser_value_t<P>;
  using Out = ParseOutcome<std::pair<A, Bytes>>;
  std::optional<Bytes> chunk = next();
  if (!chunk) return Out::failure(kEndOfInputMessage);
  std::size_t pos = 0;
  ParseStep<A> s = parser.step(*chunk, pos);
  while (s.isPartial()) {
    GetT<A> k = std::move(s.next());
    chunk = next();
    if (!chunk) return Out::failure(kEndOfInputMessage);
    pos = 0;
    s = k.step(*chunk, pos);
  }
  if (s.isFail()) return Out::failure(std::move(s.failure().message));
  return Out::success({std::move(s.value()), chunk->drop(pos)});
}

// Runs the parser over a chunked byte string (its chunks are fetched only as the parser asks
// for them). The leftover is the rest of the last chunk fed (when not empty) followed by the
// chunks not fed, which are still fetched only when the leftover is read.
template <Parser P>
ParseOutcome<std::pair<parser_value_t<P>, LazyBytes>> runGetTOnChunks(const P& parser,
                                                                     const LazyBytes& input) {
  using A = parser_value_t<P>;
  using Out = ParseOutcome<std::pair<A, LazyBytes>>;
  auto cursor = std::make_shared<LazyBytes::Cursor>(input.cursor());
  auto r = driveGetT(parser, [&]() -> std::optional<Bytes> { return cursor->next(); });
  if (!r.ok()) return Out::failure(r.message());
  auto rest = std::make_shared<std::optional<Bytes>>(std::move(r.value().second));
  if (rest->has_value() && (*rest)->empty()) rest->reset();
  LazyBytes leftover = LazyBytes::generate([rest, cursor]() -> std::optional<Bytes> {
    if (rest->has_value()) {
      std::optional<Bytes> first = std::move(*rest);
      rest->reset();
      return first;
    }
    return cursor->next();
  });
  return Out::success({std::move(r.value().first), std::move(leftover)});
}

// Runs the parser over a chunk source, a step that yields the next chunk each time it is
// performed. It is performed once per Partial, never after the parser finished; an empty chunk
// is the end of input. Gives the value and the unconsumed rest of the last chunk.
template <class Source, Parser P>
ParseOutcome<std::pair<parser_value_t<P>, Bytes>> runGetTWith(Source&& source, const P& parser) {
  return driveGetT(parser, [&]() -> std::optional<Bytes> {
    Bytes b = source();
    if (b.empty()) return std::nullopt;
    return b;
  });
}

// A parse of a file that failed: the path as given and the runner's message.
class FileParseError : public Exception {
public:
  FileParseError(std::string path, std::string message);
  const std::string& path() const { return path_; }
  const std::string& message() const { return message_; }
  // "FileParseError <path> <message>", both as quoted literals; in parentheses from
  // precedence 11 on.
  void showsPrec(std::string& out, int prec) const override;

private:
  std::string path_;
  std::string message_;
};

// A file read on demand in chunks of at most 32752 bytes; closed when it ends or is dropped.
class FileChunks {
public:
  static constexpr std::size_t kChunkSize = 32752;
  // Opens the file; a file that cannot be opened raises std::system_error.
  explicit FileChunks(const std::string& path);
  ~FileChunks();
  FileChunks(const FileChunks&) = delete;
  FileChunks& operator=(const FileChunks&) = delete;
  // The next chunk, or absent at the end of the file (the file is then closed). A read error
  // raises std::system_error.
  std::optional<Bytes> next();

private:
  std::string path_;
  int fd_ = -1;
};

// Runs the parser over the contents of the file at `path` and gives its value; trailing bytes
// are left unread. A failing parse, or a file that ends too early, raises FileParseError; a
// file that cannot be opened or read raises std::system_error.
template <Parser P>
parser_value_t<P> runGetTFile(const std::string& path, const P& parser) {
  FileChunks file(path);
  auto r = driveGetT(parser, [&] { return file.next(); });
  if (!r.ok()) throw FileParseError(path, r.message());
  return std::move(r.value().first);
}

}  // namespace zarn::codec
