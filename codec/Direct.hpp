// The direct codec: decoding and encoding of a model type driven by a constant descriptor of its
// wire form, instead of by visitors. It is the fast path of the rebuilding visitor: the decoder
// writes straight into the typed value, the encoder walks the value, and both speak exactly the
// grammar of the generic codec (GenericCodec.hpp, Instances*.hpp):
//
//   Int      major type 0 or 1, a signed 64-bit value
//   Bool     f4 / f5, possibly mapped onto another two-valued type
//   Word8    major type 0 of at most 255, mapped through a checking conversion
//   Text     one definite-length text string, checked as UTF-8
//   Bytes    one definite-length byte string, through a checking conversion
//   Generic  a tag when the type has several constructors or is always tagged; then 80 for no
//            field, the field alone for one, or a definite array of the fields
//   List     an array of either form
//   Map      a definite map; a later key equal to an earlier one replaces its entry
//
// Failures carry the generic codec's texts at the same input positions, and every field, list
// element, map key and map value counts one level against the nested-parser limit, so that a
// direct parser and a visitor parser of the same type answer alike under every split of the
// input. Descriptors are made by DirectDesc.hpp, in the unit that compiles a type's codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"

namespace zarn::codec::direct {

enum class Op : std::uint8_t { Int, Bool, Word8, Text, Bytes, Generic, List, Map };

struct Desc;

// One field of a constructor: its type and where it lies in the object that holds it.
struct FieldDesc {
  const Desc* type;
  void* (*at)(void* owner);
  const void* (*cat)(const void* owner);
};

struct CtorDesc {
  std::uint32_t fieldCount;
  const FieldDesc* fields;
};

// The wire form of one type and how its values are reached. Only the members of its Op are set.
struct Desc {
  Op op;
  // Bool: the value of a target from a boolean and back (true for f5).
  void (*setBool)(void* target, bool b) = nullptr;
  bool (*getBool)(const void* value) = nullptr;
  // Word8: false with the refusal in `error` for a code that names no value.
  bool (*setWord8)(void* target, std::uint8_t code, std::string& error) = nullptr;
  std::uint8_t (*getWord8)(const void* value) = nullptr;
  // Bytes: false with the refusal in `error` for a payload the type does not take.
  bool (*setBytes)(void* target, Bytes payload, std::string& error) = nullptr;
  // Text and Bytes: the payload of a value.
  std::span<const std::uint8_t> (*view)(const void* value) = nullptr;
  // Generic.
  std::uint32_t ctorCount = 0;
  const CtorDesc* ctors = nullptr;
  bool tagged = false;
  std::int64_t (*tagEncode)(std::int64_t index) = nullptr;
  std::int64_t (*tagDecode)(std::int64_t tag) = nullptr;
  void* (*select)(void* obj, std::uint32_t ctor) = nullptr;              // owner of its fields
  std::uint32_t (*which)(const void* obj, const void** owner) = nullptr;  // current constructor
  // List: the element; Map: the key (Text or Word8) and the value.
  const Desc* element = nullptr;
  const Desc* value = nullptr;
  void* (*append)(void* list) = nullptr;  // a new default element at the end
  // Lists of Int: appends n integers at the end.
  void (*appendInts)(void* list, const std::int64_t* values, std::size_t n) = nullptr;
  std::size_t (*size)(const void* container) = nullptr;
  const void* (*at)(const void* list, std::size_t i) = nullptr;
  // Moves the key out of its storage into the map, with a default value that replaces any
  // earlier entry of an equal key; yields the value to decode into.
  void* (*insert)(void* map, void* key) = nullptr;
  void (*each)(const void* map, void* ctx, void (*f)(void* ctx, const void* k, const void* v)) = nullptr;
  // A default value of the type, on the heap, and its disposal.
  void* (*create)() = nullptr;
  void (*destroy)(void* obj) = nullptr;
};

// Where a run of the decoder ended on the chunk it was given.
class Resume;
struct Run {
  enum Kind : std::uint8_t { Finished, NeedMore, Failed } kind = Failed;
  void* value = nullptr;         // Finished: the value, made by the descriptor's create()
  std::shared_ptr<Resume> next;  // NeedMore: the state to resume from
  std::string message;           // Failed
};

// Decodes one value of `d` from c[pos...]; pos is advanced past what was consumed (Finished,
// Failed) or to the end of the chunk (NeedMore).
Run startDecode(const Desc& d, const Bytes& c, std::size_t& pos);
// Continues where a NeedMore run stopped. The state is not changed: resuming it again starts
// from the same point (the second time by reading again the chunks seen so far).
Run resumeDecode(const std::shared_ptr<Resume>& r, const Bytes& c, std::size_t& pos);

template <class T>
ParseStep<T> finishRun(Run&& r);

// The continuation stored in a Partial.
template <class T>
struct ResumeP {
  using value_type = T;
  std::shared_ptr<Resume> r;
  ParseStep<T> step(const Bytes& c, std::size_t& pos) const { return finishRun<T>(resumeDecode(r, c, pos)); }
};

template <class T>
ParseStep<T> finishRun(Run&& r) {
  if (r.kind == Run::Finished) {
    std::unique_ptr<T> v(static_cast<T*>(r.value));
    return ParseStep<T>::emplace(std::move(*v));  // moved once, into its place in the step
  }
  if (r.kind == Run::NeedMore) return ParseStep<T>::partial(GetT<T>(ResumeP<T>{std::move(r.next)}));
  return ParseStep<T>::fail(std::move(r.message));
}

// The concrete parser of one value of T described by `desc` (whose create() makes a T).
template <class T>
struct DecodeP {
  using value_type = T;
  const Desc* desc;
  ParseStep<T> step(const Bytes& c, std::size_t& pos) const { return finishRun<T>(startDecode(*desc, c, pos)); }
};

// The encoding of a value of `d`, all in one byte string.
Bytes encodeBytes(const Desc& d, const void* value);
// The same bytes cut as the visitor encoder hands them to a consumer: each header, leaf, text
// and byte string a chunk of its own, slices of one buffer.
std::vector<Bytes> encodeChunks(const Desc& d, const void* value);

}  // namespace zarn::codec::direct
