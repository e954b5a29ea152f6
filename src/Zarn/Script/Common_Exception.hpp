// Shown text of caught exceptions, as an `IOError` value shows the exception it holds.
#pragma once

#include <exception>
#include <string>

namespace zarn::script {

// Exceptions of the program that have a constructor-syntax text implement this beside
// std::exception; their text is used in place of `what()`.
class ShownException {
public:
  virtual ~ShownException() = default;
  virtual void showsPrec(std::string& out, int prec) const = 0;
};

// The exception's own shown text at the precedence: `ShownException::showsPrec` where the
// exception has one; otherwise its one-line `what()` text (a failure reported by the operating
// system thus shows as its description), or "unknown exception" for a value that is not a
// std::exception.
void showsException(std::string& out, int prec, const std::exception_ptr& e);

}  // namespace zarn::script
