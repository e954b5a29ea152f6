// Immutable, reference-counted byte buffers with O(1) slices.
//
// Every chunk of input that the resumable parser sees is a `Bytes`; a rest or leftover is a
// slice of the chunk it came from and shares its storage, so payloads are never copied on their
// way through the decoders.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::codec {

class Bytes {
public:
  Bytes() = default;

  // A buffer holding a copy of the given bytes.
  static Bytes copy(const void* data, std::size_t size) {
    if (size == 0) return Bytes();
    auto store = std::make_shared<std::vector<std::uint8_t>>(
        static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    return adoptStore(std::move(store));
  }
  static Bytes copy(std::string_view s) { return copy(s.data(), s.size()); }
  static Bytes copy(std::span<const std::uint8_t> s) { return copy(s.data(), s.size()); }
  // Takes over a vector without copying its contents.
  static Bytes adopt(std::vector<std::uint8_t>&& v) {
    if (v.empty()) return Bytes();
    return adoptStore(std::make_shared<std::vector<std::uint8_t>>(std::move(v)));
  }
  static Bytes adopt(std::string&& s) {
    if (s.empty()) return Bytes();
    auto store = std::make_shared<std::string>(std::move(s));
    Bytes b;
    b.data_ = reinterpret_cast<const std::uint8_t*>(store->data());
    b.size_ = store->size();
    b.owner_ = std::move(store);
    return b;
  }

  // Fresh storage of `size` bytes, not zero-filled, for a reader to fill in place through
  // `writable` before it hands out any slice of what it filled: the bytes that a read is about
  // to overwrite are not first cleared, as a vector of that size would clear them.
  static Bytes forOverwrite(std::size_t size, std::uint8_t*& writable) {
    writable = nullptr;
    if (size == 0) return Bytes();
    auto store = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    writable = store.get();
    Bytes b;
    b.data_ = writable;
    b.size_ = size;
    b.owner_ = std::move(store);
    return b;
  }

  // The `size` bytes at `data`, which `owner` keeps alive.
  static Bytes sharing(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
    Bytes b;
    if (size == 0) return b;
    b.owner_ = std::move(owner);
    b.data_ = data;
    b.size_ = size;
    return b;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }

  // Sub-slices share storage. Offsets and lengths past the end are clamped.
  Bytes slice(std::size_t off, std::size_t len) const {
    if (off > size_) off = size_;
    if (len > size_ - off) len = size_ - off;
    Bytes b;
    if (len == 0) return b;
    b.owner_ = owner_;
    b.data_ = data_ + off;
    b.size_ = len;
    return b;
  }
  Bytes take(std::size_t n) const { return slice(0, n); }
  // Grows this slice over `next` when `next` begins where this slice ends, in the same storage
  // (two reads that landed one after the other in one receive buffer); gives whether it did.
  bool extendWith(const Bytes& next) {
    if (size_ == 0 || next.size_ == 0 || owner_ != next.owner_ || data_ + size_ != next.data_) return false;
    size_ += next.size_;
    return true;
  }
  Bytes drop(std::size_t n) const { return slice(n, size_); }

  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::string toString() const { return std::string(view()); }

  // Content equality and unsigned-byte lexicographic order (a prefix sorts first).
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    std::size_t n = a.size_ < b.size_ ? a.size_ : b.size_;
    int c = n == 0 ? 0 : std::memcmp(a.data_, b.data_, n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size_ <=> b.size_;
  }

private:
  static Bytes adoptStore(std::shared_ptr<std::vector<std::uint8_t>> store) {
    Bytes b;
    b.data_ = store->data();
    b.size_ = store->size();
    b.owner_ = std::move(store);
    return b;
  }

  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zarn::codec
