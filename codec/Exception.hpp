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
#include <utility>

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

// A failure that is one message of text: shown as that text at every precedence.
class MessageException : public Exception {
public:
  explicit MessageException(std::string message) : text_(std::move(message)) {}
  const std::string& message() const { return text_; }
  void showsPrec(std::string& out, int prec) const override;

private:
  std::string text_;
};

// Appends the shown text of a caught exception at precedence `prec`: an `Exception` renders
// itself; another standard exception shows its `what()` on one line (a line break becomes a
// blank), so a failure reported by the operating system shows as its description; anything
// else, and no exception at all, shows as "unknown exception".
void showsException(std::string& out, int prec, const std::exception_ptr& e);

}  // namespace zarn::codec
