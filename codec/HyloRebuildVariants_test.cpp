// The rebuilding visitor of variants, bound and hoisted: equal values back.
#include "codec/Hylo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::expectVisitorRoundTrip;
using namespace testing::shapes;

// ----- The contract of the four operations over variants

TEST(GenericVisit, BuildRebuildsEqualVariants) {
  for (std::size_t i = 0; i < 8; ++i) {
    Eight e = Tag<0>{};
    switch (i) {
      case 1: e = Tag<1>{}; break;
      case 2: e = Tag<2>{}; break;
      case 3: e = Tag<3>{}; break;
      case 4: e = Tag<4>{}; break;
      case 5: e = Tag<5>{}; break;
      case 6: e = Tag<6>{}; break;
      case 7: e = Tag<7>{}; break;
      default: break;
    }
    expectVisitorRoundTrip(e);
  }
  expectVisitorRoundTrip(Choice3(Five{5, 4, 3, 2, 1}));
  expectVisitorRoundTrip(Choice3(Nothing{}));
  expectVisitorRoundTrip(Wrapped{One{3}});
  expectVisitorRoundTrip(Wrapped{Nothing{}});
}

}  // namespace
}  // namespace zarn::codec
