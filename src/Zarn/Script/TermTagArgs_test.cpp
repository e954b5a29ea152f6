// The arguments of a tagged value, held in its node or past that in a vector.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {
namespace {

Term intTerm(std::int64_t n) { return atomTerm(Atom{Atom::I{n}}); }

// A tagged value's arguments, however many and however they were put together, read back in
// order as the very terms given; copies share those terms, a move leaves nothing behind, and each
// term is let go once when the last holder goes (across the number held in place and past it).
TEST(TermNodes, TagArgumentsKeepTheirTermsInOrderThroughCopiesAndMoves) {
  enum class Made { Pushed, Reserved, FromVector, FromList, Tagged };
  const std::vector<std::pair<Made, const char*>> ways = {{Made::Pushed, "pushed"},
                                                          {Made::Reserved, "reserved then pushed"},
                                                          {Made::FromVector, "from a vector"},
                                                          {Made::FromList, "from a list"},
                                                          {Made::Tagged, "filled in its node"}};
  // The upper bound goes past two limits: kInPlace, where the terms move to a vector, and twice
  // that, the room set aside at that move, so the vector must also grow.
  for (std::size_t n = 0; n <= 2 * TagArgs::kInPlace + 1; ++n) {
    for (const auto& [way, name] : ways) {
      const std::string what = std::string(name) + ", " + std::to_string(n) + " arguments";
      std::vector<Term> terms;
      for (std::size_t i = 0; i < n; ++i) terms.push_back(intTerm(static_cast<std::int64_t>(i)));
      // Weak references watch each term's cell without keeping it alive, which makes the moment of
      // release observable.
      std::vector<std::weak_ptr<const Term::Cell>> cells;
      for (const Term& t : terms) cells.push_back(t.cell());
      std::optional<TermNode> node;
      std::optional<TagArgs> args;
      switch (way) {
        case Made::Pushed:
        case Made::Reserved:
          args.emplace();
          if (way == Made::Reserved) args->reserve(n);
          for (const Term& t : terms) args->push_back(t);
          break;
        case Made::FromVector: args.emplace(terms); break;
        case Made::FromList:
          // The length of an initializer list is fixed in the source, so up to two terms are
          // spelled out and larger counts go through the vector.
          if (n == 0) args.emplace(std::initializer_list<Term>{});
          else if (n == 1) args.emplace(std::initializer_list<Term>{terms[0]});
          else if (n == 2) args.emplace(std::initializer_list<Term>{terms[0], terms[1]});
          else args.emplace(terms);
          break;
        case Made::Tagged:
          // The node is made first and hands out a pointer to its own arguments, which are then
          // filled in place.
          TagArgs* held;
          node = TermNode::taggedToFill("T", held);
          for (const Term& t : terms) held->push_back(t);
          // This is a copy, so the node remains a second holder until it is reset below.
          args.emplace(node->getIf<TermNode::Tagged>()->args);
          EXPECT_EQ(node->getIf<TermNode::Tagged>()->tag, "T");
          break;
      }
      // Without the local terms, the cells live on just through the arguments under test.
      terms.clear();
      auto expectHolds = [&](const TagArgs& a, const std::string& how) {
        ASSERT_EQ(a.size(), n) << what << how;
        EXPECT_EQ(a.empty(), n == 0) << what << how;
        std::size_t i = 0;
        // Compares cell addresses, not values: an equal but newly made term would fail.
        for (const Term& t : a) EXPECT_EQ(t.cell(), cells[i++].lock()) << what << how << " at " << i;
        for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(a[k].cell(), cells[k].lock()) << what << how;
        if (n > 0) {
          EXPECT_EQ(a.back().cell(), cells[n - 1].lock()) << what << how;
        }
        EXPECT_EQ(std::vector<Term>(a).size(), n) << what << how;
      };
      expectHolds(*args, "");
      TagArgs copy = *args;
      expectHolds(copy, ", copied");
      TagArgs moved = std::move(*args);
      expectHolds(moved, ", moved");
      EXPECT_TRUE(args->empty()) << what;
      // Three old terms, and one further down, must give way to n new ones, so assignment meets
      // targets of other sizes.
      TagArgs other{intTerm(9), intTerm(8), intTerm(7)};
      other = copy;
      expectHolds(other, ", copied over three");
      TagArgs few{intTerm(9)};
      few = std::move(moved);
      expectHolds(few, ", moved over one");
      // Three holders go, yet other and few still share the terms, so no cell may have expired.
      args.reset();
      copy = TagArgs();
      node.reset();
      for (std::size_t k = 0; k < n; ++k) EXPECT_FALSE(cells[k].expired()) << what << " at " << k;
      // With the last two holders emptied, a reference left behind anywhere would keep a cell
      // alive and show here.
      other = TagArgs();
      few = TagArgs();
      for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(cells[k].expired()) << what << " at " << k;
    }
  }
}

}  // namespace
}  // namespace zarn::script
