/*
 * Checks the exact text the renderers append, and how annotated and labelled values are mapped.
 * The table tests give each case a new buffer and the others clear theirs between calls, because
 * the renderers append and earlier text would stay in front. The tree test closes a recursive
 * record through a shared pointer, while the label tests count computations and compare text
 * addresses to tell a shared text from equal copies.
 */
#include "src/Zarn/Script/Common_Show.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "src/Zarn/Script/Common_Attach.hpp"
#include "src/Zarn/Script/Common_Showing.hpp"
#include "src/Zarn/Script/Common_SourcePos.hpp"

namespace zarn::script {
namespace {

std::string text(std::string_view s) {
  std::string out;
  showsStringLiteral(out, s);
  return out;
}

TEST(ShowsText, EscapesLikeStringLiterals) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("\a\b\t\n\v\f\r", 7), R"("\a\b\t\n\v\f\r")"},
      {std::string("\0", 1), R"("\NUL")"},
      {"\x01\x06\x0f\x10\x1b\x1f", R"("\SOH\ACK\SI\DLE\ESC\US")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0eI", R"("\SOI")"},
      {"\x7f", R"("\DEL")"},
      {"\x7f" "1", R"("\DEL1")"},
      {"\xc3\xa9", R"("\233")"},          // U+00E9
      {"\xc3\xa9" "1", R"("\233\&1")"},    // a digit after a numeric escape
      {"\xc3\xa9x", R"("\233x")"},
      {"\xe4\xbd\xa0", R"("\20320")"},     // U+4F60
      {"\xf0\x9f\x98\x80", R"("\128512")"},  // U+1F600
      {"\xff", R"("\255")"},               // not UTF-8: the byte's value
      {"\xc3", R"("\195")"},               // truncated sequence
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.in), c.want) << c.want;
}

TEST(ShowsText, ByteStringsTakeEachByteAsACharacter) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string want;
  };
  // The bytes c3 a9 stay two characters here, \195\169, where the text renderer decodes the same
  // pair to \233.
  const std::vector<Case> cases = {
      {{}, R"("")"},
      {{255}, R"("\255")"},
      {{255, '7'}, R"("\255\&7")"},
      {{0xc3, 0xa9}, R"("\195\169")"},
      {{'"', '\\', 10}, R"("\"\\\n")"},
      {{14, 'H'}, R"("\SO\&H")"},
  };
  for (const auto& c : cases) {
    std::string out;
    showsBytesLiteral(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ShowsInt, NegativeNumbersTakeParenthesesFromPrecedenceSeven) {
  struct Case {
    int prec;
    std::int64_t v;
    std::string want;
  };
  // 6 and 7 are the two sides of the parenthesis boundary. INT64_MIN has no positive counterpart
  // in 64 bits, so a renderer that negated first would overflow on it.
  const std::vector<Case> cases = {
      {0, 0, "0"},
      {11, 0, "0"},
      {11, 42, "42"},
      {0, -3, "-3"},
      {6, -3, "-3"},
      {7, -3, "(-3)"},
      {11, -3, "(-3)"},
      {11, INT64_MIN, "(-9223372036854775808)"},
      {11, INT64_MAX, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    std::string out;
    showsInt(out, c.prec, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(SourcePosText, NameIsWrittenUnchangedAndOmittedWhenEmpty) {
  std::string out;
  showsPrec(out, 11, SourcePos{"main", 3, 5});
  EXPECT_EQ(out, R"("main" (line 3, column 5))");
  out.clear();
  showsPrec(out, 0, SourcePos{"a\"b", 1, 2});
  EXPECT_EQ(out, R"("a"b" (line 1, column 2))");
  out.clear();
  showsPrec(out, 0, SourcePos{"", 7, 9});
  EXPECT_EQ(out, "(line 7, column 9)");
}

// A small tree type: a node holds a number and its children.
template <class R>
struct Tree {
  int value;
  std::vector<R> kids;
};
using TreeMu = Mu<SourceSpan, Tree>;

// The children are of the wrapped type, so the recursion goes through `child`. The closure keeps
// its own copy, which therefore has to forward to the final record if that one is filled in later.
ShowDict<Tree<TreeMu>> treeDict(ShowDict<TreeMu> child) {
  return ShowDict<Tree<TreeMu>>::fromShowsPrec(
      [child](std::string& out, int prec, const Tree<TreeMu>& t) {
        showParen(out, prec >= 11, [&] {
          out += "Tree ";
          // A field is written at precedence 11, so -1 comes out as "Tree (-1) []".
          showsInt(out, 11, t.value);
          out += ' ';
          child.showList(out, t.kids);
        });
      });
}

TEST(AttachAndMu, RecordSyntaxWithParenthesesFromPrecedenceEleven) {
  // Allocated empty so that the forwarding record can hold the pointer before the real record
  // exists. The pointer is followed at call time, so nothing may be shown until the assignment
  // below; an empty std::function throws when called.
  auto muDict = std::make_shared<ShowDict<TreeMu>>();
  auto layerDict = showAttachDict(sourceSpanShowDict(), treeDict(indirectShowDict(muDict)));
  *muDict = showTermWrapperDict<TreeMu>(layerDict);

  // Empty source names leave out the quoted part, so the expected spans hold only lines and
  // columns.
  SourcePos a{"", 1, 1}, b{"", 1, 2};
  TreeMu leaf(TreeMu::Layer{{a, b}, Tree<TreeMu>{-1, {}}});
  TreeMu root(TreeMu::Layer{{a, b}, Tree<TreeMu>{2, {leaf, leaf}}});

  const std::string leafText =
      "Zarn {unZarn = Attach {attachVal = ((line 1, column 1),(line 1, column 2)), attachNode = "
      "Tree (-1) []}}";
  EXPECT_EQ(muDict->show(leaf), leafText);
  std::string out;
  // 11 is the first precedence that adds parentheses; 10 below must give the bare text.
  muDict->showsPrec(out, 11, leaf);
  EXPECT_EQ(out, "(" + leafText + ")");
  out.clear();
  muDict->showsPrec(out, 10, leaf);
  EXPECT_EQ(out, leafText);
  EXPECT_EQ(muDict->show(root),
            "Zarn {unZarn = Attach {attachVal = ((line 1, column 1),(line 1, column 2)), attachNode = "
            "Tree 2 [" + leafText + "," + leafText + "]}}");
  std::vector<TreeMu> none;
  out.clear();
  muDict->showList(out, none);
  EXPECT_EQ(out, "[]");

  out.clear();
  // The layer without its outer wrapper also takes parentheses at 11. Only the ends are compared:
  // the record's brace has to close before the added parenthesis.
  layerDict.showsPrec(out, 11, leaf.unMu());
  EXPECT_EQ(out.substr(out.size() - 2), "})");
  EXPECT_EQ(out.front(), '(');
  *muDict = ShowDict<TreeMu>{};  // untie the knot
}

TEST(AttachAndMu, MappingKeepsTheAnnotations) {
  Attach<std::string, std::vector<int>> a{"ann", {1, 2}};
  // The annotation helpers are handed the node's own mapping, so any container will do, even one
  // whose element type changes from int to string.
  auto nodeFmap = [](auto f, const std::vector<int>& v) {
    std::vector<std::string> r;
    for (int x : v) r.push_back(f(x));
    return r;
  };
  auto m = fmapAttach(nodeFmap, [](int x) { return std::to_string(x * 10); }, a);
  EXPECT_EQ(m.attachVal, "ann");
  EXPECT_EQ(m.attachNode, (std::vector<std::string>{"10", "20"}));
  // Replacing keeps the shape: two elements give two copies of the character.
  auto nodeReplace = [](char c, const std::vector<int>& v) { return std::vector<char>(v.size(), c); };
  auto r = replaceAttach(nodeReplace, 'x', a);
  EXPECT_EQ(r.attachVal, "ann");
  EXPECT_EQ(r.attachNode, (std::vector<char>{'x', 'x'}));
  auto functor = functorAttach(nodeFmap, nodeReplace);
  EXPECT_EQ(functor.fmap([](int x) { return std::to_string(x); }, a).attachNode, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(functor.replace('y', a).attachVal, "ann");
  // With no annotation given, the result carries an empty string, and 5 becomes the node {5}.
  auto p = plainAttach<std::string>([](int x) { return std::vector<int>{x}; }, 5);
  EXPECT_EQ(p.attachVal, "");
  EXPECT_EQ(p.attachNode, std::vector<int>{5});
}

TEST(ShowingText, OnlyTheLabelShowsAndTheValueIsNotRead) {
  // Captured by reference, so a call through any copy of the value, such as the two in the list
  // below, would set it too.
  bool called = false;
  Showing<RawString, std::function<int()>> s{RawString("builtin:map (x)"), [&] {
                                               called = true;
                                               return 1;
                                             }};
  std::string out;
  showsPrec(out, 11, s);
  EXPECT_EQ(out, "builtin:map (x)");
  auto dict = showShowingDict<RawString, std::function<int()>>(rawStringShowDict());
  out.clear();
  dict.showsPrec(out, 11, s);
  EXPECT_EQ(out, "builtin:map (x)");
  std::vector<decltype(s)> two{s, s};
  out.clear();
  dict.showList(out, two);
  EXPECT_EQ(out, "[builtin:map (x),builtin:map (x)]");
  EXPECT_FALSE(called);

  // The mapping function receives the stored callable but does not call it; the value turns into
  // the int 7 under the same label.
  auto m = fmapShowing([](const std::function<int()>&) { return 7; }, s);
  EXPECT_EQ(m.label.str(), "builtin:map (x)");
  EXPECT_EQ(m.value, 7);
  EXPECT_EQ(replaceShowing(std::string("v"), s).label.str(), "builtin:map (x)");
}

TEST(ShowingText, LazyLabelIsComputedOnceWhenFirstRead) {
  int runs = 0;
  RawString r = RawString::lazy([&] {
    ++runs;
    return std::string("SFun (PVar \"x\")");
  });
  // Copied before the first read, so both handles refer to one pending computation. Reading the
  // copy fills in the text for `r` as well; a copy with its own computation would bring `runs` to
  // 2.
  RawString copy = r;
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(copy.str(), "SFun (PVar \"x\")");
  EXPECT_EQ(r.str(), "SFun (PVar \"x\")");
  EXPECT_EQ(runs, 1);
}

// Copies, moves and assignments of a label share one text, which lives as long as the last of
// them, whichever thread drops it.
TEST(ShowingText, CopiesShareTheTextUntilTheLastIsGone) {
  // Outlives the block below, so its entries are the only shares left once the local labels are
  // gone.
  std::vector<RawString> labels;
  {
    RawString made(std::string(40, 'x'));
    labels.push_back(made);
    RawString moved = std::move(made);
    labels.push_back(moved);
    RawString assigned("other");
    assigned = moved;
    labels.push_back(assigned);
    RawString& self = assigned;
    // Self-assignment must leave the share count as it was, neither dropping the text nor keeping
    // it for good.
    assigned = self;
    labels.push_back(assigned);
    RawString lazy = RawString::lazy([] { return std::string("computed"); });
    // Overwritten before it is read, so "computed" is never produced and the label takes over the
    // shared text.
    lazy = std::move(moved);
    labels.push_back(lazy);
  }
  for (const RawString& l : labels) EXPECT_EQ(l.str(), std::string(40, 'x'));
  // Equal addresses show that there is one text; equal contents alone would also pass with
  // separate copies.
  const char* shared = labels.front().str().data();
  for (const RawString& l : labels) EXPECT_EQ(l.str().data(), shared);

  // Holds a share through the clearing and the threads, so the text must still be readable at the
  // end.
  RawString last = labels.back();
  std::vector<std::thread> threads;
  // The eight copies are made on this thread while `labels` is still filled, and each closure then
  // owns its shares.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([copies = std::vector<RawString>(8, labels.front())] { EXPECT_EQ(copies.back().str().size(), 40u); });
  // Cleared before the joins, so shares can be dropped here while the threads still read or drop
  // theirs.
  labels.clear();
  for (auto& t : threads) t.join();
  EXPECT_EQ(last.str(), std::string(40, 'x'));
}

}  // namespace
}  // namespace zarn::script
