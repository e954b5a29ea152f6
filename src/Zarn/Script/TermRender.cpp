#include "src/Zarn/Script/TermRender.hpp"

#include "src/Zarn/Script/TermShow.hpp"

namespace zarn::script {

namespace {

std::string joinBlank(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// Alternatives in the order that choicePattern splits; the container ones take `self`, the
// pattern being built, as the pattern of their parts.
std::vector<TermPattern<std::string>> alternatives(const TermPattern<std::string>& self) {
  using S = std::string;
  return {
      atomPattern<AtomPattern::StringPattern>(),
      fmapPattern([](const std::int64_t& n) { return std::to_string(n); }, atomPattern<AtomPattern::IntPattern>()),
      fmapPattern([](const AtomResult<AtomPattern::PlanPattern>& p) { return "plan:" + vorl::encodeBase64Text(p.first); },
                  atomPattern<AtomPattern::PlanPattern>()),
      fmapPattern([](const MetaID& m) { return "meta:" + vorl::encodeBase64Text(m); },
                  atomPattern<AtomPattern::MetaIDPattern>()),
      fmapPattern([](const std::pair<S, std::vector<S>>& t) { return "(<" + t.first + "> " + joinBlank(t.second) + ")"; },
                  someTaggedPattern(self)),
      fmapPattern([](const std::vector<S>& xs) { return "[" + joinBlank(xs) + "]"; }, listPattern(self)),
      fmapPattern(
          [](const std::map<S, S>& d) {
            std::vector<S> entries;
            entries.reserve(d.size());
            for (const auto& [k, v] : d) entries.push_back(k + " = " + v + ";");
            return "{" + joinBlank(entries) + "}";
          },
          dictPattern(self)),
      fmapPattern(
          [](const Term& t) {
            std::string out;
            showsPrecTermNode(out, 0, t.unMu().attachNode, termShowDict());
            return out;
          },
          evalTerm()),
  };
}

}  // namespace

const TermPattern<std::string>& renderPattern() {
  static const TermPattern<std::string>* p = [] {
    // Tie the knot: the alternatives refer to `self`, whose node becomes the choice built from
    // them. The cycle is never freed; the pattern is a constant of the program.
    auto self = std::make_shared<PatternNode>(PatternNode{PatternNode::AnyTerm{}});
    TermPattern<std::string> selfPattern(self);
    TermPattern<std::string> choice = choicePattern(alternatives(selfPattern));
    *self = *choice.node();
    return new TermPattern<std::string>(self);
  }();
  return *p;
}

}  // namespace zarn::script
