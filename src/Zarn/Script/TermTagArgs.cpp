// The arguments of a tagged value (TagArgs), apart from the freeing of nodes, whose inlined
// releases they would otherwise crowd out.
#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {

// A short vector's terms are moved into the places inside the node; a longer one is taken over
// whole, its buffer included.
TagArgs::TagArgs(std::vector<Term> terms) : size_(0), more_(false) {
  if (terms.size() <= kInPlace) {
    for (Term& t : terms) push_back(std::move(t));
  } else {
    new (&many_) std::vector<Term>(std::move(terms));
    more_ = true;
    size_ = static_cast<std::uint32_t>(many_.size());
  }
}
TagArgs::TagArgs(std::initializer_list<Term> terms) : size_(0), more_(false) {
  reserve(terms.size());
  for (const Term& t : terms) push_back(t);
}
TagArgs::operator std::vector<Term>() const { return std::vector<Term>(begin(), end()); }

TagArgs::TagArgs(const TagArgs& o) : size_(0), more_(false) {
  reserve(o.size_);
  for (const Term& t : o) push_back(t);
}
TagArgs& TagArgs::operator=(const TagArgs& o) {
  // The copy is finished before the old terms are let go, so a copy that throws leaves this object
  // as it was.
  if (this != &o) *this = TagArgs(o);
  return *this;
}
TagArgs::~TagArgs() { clear(); }
// The terms are moved out and the size saved before clear(), because the vector is then
// constructed in the members' own storage.
void TagArgs::spill(std::size_t n) {
  std::vector<Term> many;
  many.reserve(n);
  for (std::uint32_t i = 0; i < size_; ++i) many.push_back(std::move(few_[i]));
  const std::uint32_t size = size_;
  clear();
  new (&many_) std::vector<Term>(std::move(many));
  more_ = true;
  size_ = size;
}
void TagArgs::reserveMore(std::size_t n) {
  if (more_) many_.reserve(n);
  else spill(n);
}
// size_ is kept in step by hand with the vector's size.
void TagArgs::pushMore(Term t) {
  if (!more_) spill(2 * kInPlace);
  many_.push_back(std::move(t));
  ++size_;
}

}  // namespace zarn::script
