// Test support for resumable parsers: feed a parser a given list of chunks (empty ones
// included) and run it over every way of splitting an input, so that decoder tests can require
// the same value, message and leftover whatever the chunk boundaries.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTRun.hpp"

namespace zarn::codec::testing {

inline Bytes bytesOf(std::initializer_list<int> bs) {
  std::vector<std::uint8_t> v;
  for (int b : bs) v.push_back(static_cast<std::uint8_t>(b));
  return Bytes::adopt(std::move(v));
}

inline Bytes concat(const std::vector<Bytes>& parts) {
  std::vector<std::uint8_t> v;
  for (const Bytes& b : parts) v.insert(v.end(), b.begin(), b.end());
  return Bytes::adopt(std::move(v));
}

// Hex text of bytes, for readable failures.
inline std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The bytes written as lower-case hex digits in `h`, two per byte.
inline Bytes fromHex(const std::string& h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return Bytes::adopt(std::move(v));
}

template <class A>
struct FeedOutcome {
  std::optional<A> value;       // set on Done
  std::string message;          // set on Error, or the end-of-input message
  std::int64_t lastConsumed = 0;  // the count of the final Done or Error
  Bytes leftover;               // rest of the last chunk fed and the chunks not fed, joined
  int partials = 0;             // Partial answers seen
  bool ok() const { return value.has_value(); }
};

// Feeds the chunks in order, empty ones included, through the public interface, checking on
// the way that every Done and Error counts consistently with its rest.
template <Parser P>
FeedOutcome<parser_value_t<P>> feedChunks(const P& p, const std::vector<Bytes>& chunks) {
  using A = parser_value_t<P>;
  FeedOutcome<A> out;
  GetT<A> current(p);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ResultT<A> r = current(chunks[i]);
    if (auto* k = std::get_if<1>(&r)) {
      ++out.partials;
      current = std::move(k->next);
      continue;
    }
    std::vector<Bytes> rest;
    const Bytes* restOfLast;
    if (auto* d = std::get_if<0>(&r)) {
      out.value.emplace(std::move(d->value));
      out.lastConsumed = d->consumed;
      restOfLast = &d->rest;
    } else {
      auto& e = *std::get_if<2>(&r);
      out.message = e.message;
      out.lastConsumed = e.consumed;
      restOfLast = &e.rest;
    }
    if (static_cast<std::uint64_t>(out.lastConsumed) + restOfLast->size() != chunks[i].size())
      out.message += " [inconsistent count]";
    rest.push_back(*restOfLast);
    for (std::size_t j = i + 1; j < chunks.size(); ++j) rest.push_back(chunks[j]);
    out.leftover = concat(rest);
    return out;
  }
  out.message = kEndOfInputMessage;
  return out;
}

// Ways of cutting an input into chunks: whole; in two at every position; one byte per chunk;
// one byte per chunk with empty chunks before, between and after.
inline std::vector<std::vector<Bytes>> everySplit(const Bytes& input) {
  std::vector<std::vector<Bytes>> out;
  out.push_back({input});
  for (std::size_t i = 0; i <= input.size(); ++i) out.push_back({input.take(i), input.drop(i)});
  std::vector<Bytes> ones, spaced{Bytes()};
  for (std::size_t i = 0; i < input.size(); ++i) {
    ones.push_back(input.slice(i, 1));
    spaced.push_back(input.slice(i, 1));
    spaced.push_back(Bytes());
  }
  out.push_back(ones);
  out.push_back(spaced);
  return out;
}

inline std::string describeSplit(const std::vector<Bytes>& chunks) {
  std::string s;
  for (const Bytes& c : chunks) {
    s += '[';
    s += hex(c);
    s += ']';
  }
  return s;
}

// Runs p over every split of the input and hands each outcome to check(outcome, description);
// the outcome's lastConsumed is only comparable across splits for the whole input.
template <Parser P, class Check>
void forEverySplit(const P& p, const Bytes& input, Check&& check) {
  for (const auto& chunks : everySplit(input)) check(feedChunks(p, chunks), describeSplit(chunks));
}

}  // namespace zarn::codec::testing
