/*
 * Checks that a host and service resolve into a configuration, and pins the exact text of
 * configurations, callbacks and errors. The expected strings cover quoting, nesting and the
 * parentheses that depend on the precedence passed in, so a change in wording or spacing fails
 * here.
 */
#include "src/Realize/Client.hpp"

#include <gtest/gtest.h>

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::realize {
namespace {

template <class T>
std::string shown(const T& v, int prec = 0) {
  std::string s;
  showsPrec(s, prec, v);
  return s;
}

// Taking e by value with its own type matters: make_exception_ptr copies the static type, so an
// error passed as its base would be sliced and shown differently.
jobs::SomeException wrap(auto e) { return jobs::SomeException(std::make_exception_ptr(e)); }

TEST(ClientConfig, ResolvesTheFirstEntryAndShowsIt) {
  RealizeConfig c = resolveServerAddress(nullptr, ShowProgress{}, "127.0.0.1", "7777");
  EXPECT_EQ(c.rcServerAddress.family, AF_INET);
  EXPECT_EQ(c.rcServerAddress.socketType, SOCK_STREAM);
  const std::string entry =
      "AddrInfo {addrFlags = [], addrFamily = AF_INET, addrSocketType = Stream, addrProtocol = 6, "
      "addrAddress = 127.0.0.1:7777, addrCanonName = Nothing}";
  EXPECT_EQ(shown(c), "RealizeConfig {rcStore = <store>, rcServerAddress = " + entry +
                          ", rcShowProgress = <show-progress>}");
  // Precedence 11 stands for an argument position, where a constructor with fields is wrapped in
  // parentheses.
  EXPECT_EQ(shown(c, 11), std::string("(").append(shown(c)).append(")"));
}

TEST(ClientConfig, LookupFailuresPropagate) {
  EXPECT_THROW(resolveServerAddress(nullptr, ShowProgress{}, "no such host.invalid", "7777"),
               AddressLookupError);
  // The host is a numeric address, so only the unknown service name can make this lookup fail.
  EXPECT_THROW(resolveServerAddress(nullptr, ShowProgress{}, "127.0.0.1", "no-such-service-x"),
               AddressLookupError);
}

TEST(ClientShown, ProgressCallbacksAndErrors) {
  ShowProgress sp;
  // The placeholder has no arguments, so it stays bare even at precedence 11.
  EXPECT_EQ(shown(sp, 11), "<show-progress>");
  std::string list;
  vorl::showsListWith(list, std::span<const ShowProgress>(&sp, 1), [](std::string& o, const ShowProgress& p) { showsPrec(o, 0, p); });
  EXPECT_EQ(list, "[<show-progress>]");

  struct Case {
    jobs::Exception* e;
    int prec;
    std::string want;
  };
  SourceParseError parse("bad \"x\"");
  RealizeException process(ProcessException{"q\"t", wrap(std::runtime_error("plain"))});
  RealizeException source(SourceException{wrap(SourceParseError("t"))});
  RealizeException file(SourceFileException{"f", wrap(RealizeException(SourceException{wrap(UserError("u"))}))});
  // The cases point at the locals above, which must outlive the loop. A wrapped error is shown as
  // an argument: SourceParseError gains parentheses inside SourceException, while the
  // runtime_error appears as its bare message and UserError as "user error (u)".
  const Case cases[] = {
      {&parse, 0, "SourceParseError \"bad \\\"x\\\"\""},
      {&parse, 11, "(SourceParseError \"bad \\\"x\\\"\")"},
      {&process, 0, "ProcessException \"q\\\"t\" plain"},
      {&source, 0, "SourceException (SourceParseError \"t\")"},
      {&source, 11, "(SourceException (SourceParseError \"t\"))"},
      {&file, 0, "SourceFileException \"f\" (SourceException user error (u))"},
  };
  for (const Case& c : cases) {
    std::string s;
    c.e->showsPrec(s, c.prec);
    EXPECT_EQ(s, c.want);
  }
  // what() gives the same text as showsPrec at precedence 0, without outer parentheses.
  EXPECT_STREQ(source.what(), "SourceException (SourceParseError \"t\")");
}

}  // namespace
}  // namespace zarn::realize
