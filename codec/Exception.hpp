// The root of the system's own failure kinds.
//
// Every failure of the system's own is a C++ exception derived from `Exception`, which renders
// itself at a precedence (`showsPrec`); its message (`what()`) is that text at precedence 0. It
// lives at the bottom of the library stack so that failures of every layer (wire messages,
// store, jobs) share it.
#pragma once

#include <exception>
#include <mutex>
#include <string>

namespace zarn::codec {

class Exception : public std::exception {
public:
  Exception() = default;
  // Copies share nothing: each copy renders its own message when asked.
  Exception(const Exception&) noexcept : std::exception() {}
  Exception& operator=(const Exception&) noexcept { return *this; }
  ~Exception() override = default;

  // Appends the shown text of this exception at precedence `prec`; from 11 on a compound text
  // is enclosed in parentheses.
  virtual void showsPrec(std::string& out, int prec) const = 0;

  // The shown text at precedence 0.
  const char* what() const noexcept override;

private:
  mutable std::once_flag once_;
  mutable std::string message_;
};

}  // namespace zarn::codec
