#include "src/Realize/Server.hpp"

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::realize {

void JobError::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "JobError ";
    inner.showsPrec(out, 11);
  });
}

void MissingComponent::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "MissingComponent ";
    vorl::showsPrec(out, 11, plan);
    out += ' ';
    codec::showsStringLiteral(out, component);
    out += ' ';
    codec::showsListWith(out, available, [](std::string& o, const std::string& s) { codec::showsStringLiteral(o, s); });
  });
}

void WithinPackage::showsPrec(std::string& out, int) const {
  out += "WithinPackage ";
  out += vorl::packageIdToPath(package);
  out += ": ";
  inner.showsPrec(out, 0);
}

void throwJobError(jobs::SomeException inner) { throw JobError(std::move(inner)); }

void throwMissingComponent(const vorl::Sha2_256& plan, const std::string& component,
                           std::vector<std::string> available) {
  throw MissingComponent(vorl::PlanID{plan}, component, std::move(available));
}

}  // namespace zarn::realize
