// The failure root: every failure kind of the codec library renders itself, message kinds bare
// at every precedence, compound ones in parentheses from 11 on; a caught exception of any kind
// renders through the one renderer.
#include "codec/Exception.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/GetTHashed.hpp"
#include "codec/GetTRun.hpp"
#include "codec/Step.hpp"

namespace zarn::codec {
namespace {

std::string shown(const std::exception_ptr& e, int prec) {
  std::string out;
  showsException(out, prec, e);
  return out;
}

TEST(FailureRoot, EveryKindRendersAtBothPrecedences) {
  struct Case {
    std::exception_ptr e;
    std::string at0, at11;
  } cases[] = {
      {std::make_exception_ptr(StepFailure("seven refused")), "seven refused", "seven refused"},
      {std::make_exception_ptr(DigestError("digest update failed")), "digest update failed",
       "digest update failed"},
      {std::make_exception_ptr(FileParseError("/tmp/a b", "bad")), R"(FileParseError "/tmp/a b" "bad")",
       R"((FileParseError "/tmp/a b" "bad"))"},
      {std::make_exception_ptr(std::runtime_error("open: /x:\nNo such file")), "open: /x: No such file",
       "open: /x: No such file"},
      {std::make_exception_ptr(42), "unknown exception", "unknown exception"},
      {nullptr, "unknown exception", "unknown exception"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.e, 0), c.at0);
    EXPECT_EQ(shown(c.e, 11), c.at11);
  }
}

TEST(FailureRoot, KindsAreCaughtAtTheRootAndTheirMessageIsTheTextAtZero) {
  std::vector<std::exception_ptr> kinds = {std::make_exception_ptr(StepFailure("s")),
                                           std::make_exception_ptr(DigestError("d")),
                                           std::make_exception_ptr(FileParseError("p", "m"))};
  for (const auto& k : kinds) {
    try {
      std::rethrow_exception(k);
    } catch (const Exception& e) {
      std::string at0;
      e.showsPrec(at0, 0);
      EXPECT_EQ(e.what(), at0);
    }
  }
}

// A failure that holds another shows the inner one by its own precedence rule.
struct Wrapping : Exception {
  std::exception_ptr inner;
  explicit Wrapping(std::exception_ptr e) : inner(std::move(e)) {}
  void showsPrec(std::string& out, int prec) const override {
    if (prec >= 11) out += '(';
    out += "Wrapping ";
    showsException(out, 11, inner);
    if (prec >= 11) out += ')';
  }
};

TEST(FailureRoot, AFailureInsideAnotherKeepsItsParenthesesByPrecedence) {
  Wrapping parse(std::make_exception_ptr(FileParseError("f", "m")));
  EXPECT_STREQ(parse.what(), R"(Wrapping (FileParseError "f" "m"))");
  Wrapping twice(std::make_exception_ptr(parse));
  EXPECT_STREQ(twice.what(), R"(Wrapping (Wrapping (FileParseError "f" "m")))");
  Wrapping message(std::make_exception_ptr(StepFailure("no")));
  EXPECT_STREQ(message.what(), "Wrapping no");
}

}  // namespace
}  // namespace zarn::codec
