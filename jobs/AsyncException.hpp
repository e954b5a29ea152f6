// Program failures: the root of the system's exception kinds and the universal wrapper.
//
// Every failure of the system's own is a C++ exception derived from `Exception` (codec/Exception),
// which renders itself at a precedence (`showsPrec`); its message (`what()`) is that text at
// precedence 0.
// `SomeException` holds any caught exception as it was thrown (its own kind and contents), and a
// kind's conversion from it (`fromException<E>`) finds the value of that kind or nothing.
#pragma once

#include <exception>
#include <string>

#include "codec/Exception.hpp"

namespace zarn::jobs {

using codec::Exception;

// Any exception, kept as the very object that was thrown.
class SomeException {
public:
  SomeException() = default;
  explicit SomeException(std::exception_ptr p) : ptr_(std::move(p)) {}
  // The exception being handled right now (call inside a catch block).
  static SomeException current() { return SomeException(std::current_exception()); }

  const std::exception_ptr& ptr() const { return ptr_; }
  // Throws the held exception again: the same object, not a copy.
  [[noreturn]] void rethrow() const { std::rethrow_exception(ptr_); }

  // The held exception's own shown text: an `Exception` renders itself at `prec`; another
  // standard exception shows its message; anything else shows as "unknown exception".
  void showsPrec(std::string& out, int prec) const;

private:
  std::exception_ptr ptr_;
};

inline void showsPrec(std::string& out, int prec, const SomeException& e) { e.showsPrec(out, prec); }
inline void showsPrec(std::string& out, int prec, const Exception& e) { e.showsPrec(out, prec); }
std::string displayException(const SomeException& e);  // shown text at precedence 0

// The conversion of a caught exception to kind E: a pointer to the held object when it is of
// kind E (or derived from it), else null. The pointer lives as long as the exception is held.
template <class E>
const E* fromException(const SomeException& e) {
  if (!e.ptr()) return nullptr;
  try {
    std::rethrow_exception(e.ptr());
  } catch (const E& v) {
    return &v;
  } catch (...) {
  }
  return nullptr;
}

// The stop request that the job runner sends to a thread (`throwTo`).
class ThreadKilled : public Exception {
public:
  void showsPrec(std::string& out, int prec) const override;
};

}  // namespace zarn::jobs
