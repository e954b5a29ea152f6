// Package paths and the display of component identifiers.
#include "src/Data/VORL/Plan.hpp"

namespace zarn::vorl {

// Turns component and package identifiers into text and parses package paths back. Both package
// renderers share one helper, so their output differs only in the system part. The parser undoes
// that layout by splitting at the first separators, and yields SystemName ids only. The path
// joiners at the end are plain text concatenation.
void showsPrecComponentID(std::string& out, int prec, const ComponentID& c) {
  showParen(out, prec >= 11, [&] {
    out += "ComponentID ";
    out += encodeBase64Text(c.plan.digest);
    out += ' ';
    showsStringLiteral(out, c.name);
  });
}

namespace {

std::string renderPackagePath(std::string_view system, const PlanID& plan,
                              std::string_view name) {
  std::string out;
  // 45 is the 43 characters of digest text plus the "/" and the ".", so appending needs no
  // regrowth.
  out.reserve(system.size() + 45 + name.size());
  out += system;
  out += '/';
  out += encodeBase64Text(plan.digest);
  out += '.';
  out += name;
  return out;
}

}  // namespace

std::string packageIdToPath(const PackageID<SystemName>& p) {
  return renderPackagePath(systemNameText(p.system), p.plan, p.name);
}

std::string metaPackageIdToPath(const PackageID<MetaSystemName>& p) {
  return renderPackagePath(metaSystemNameText(p.system), p.plan, p.name);
}

std::optional<PackageID<SystemName>> packageIdFromPath(std::string_view text) {
  // Without a "/", rest stays empty, and the empty digest text is then refused below.
  std::string_view systemText = text, rest;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    systemText = text.substr(0, slash);
    rest = text.substr(slash + 1);
  }
  std::string_view digestText = rest, name;
  // Only the first "." splits, so "<digest>.lib.so" gives the name "lib.so".
  if (auto dot = rest.find('.'); dot != std::string_view::npos) {
    digestText = rest.substr(0, dot);
    name = rest.substr(dot + 1);
  }
  auto digest = sha256FromBase64Text(digestText);
  if (!digest) return std::nullopt;
  auto system = parseSystemName(systemText);
  if (!system) return std::nullopt;
  return mkPackageIDCon(*system, PlanID{*digest}, std::string(name));
}

std::string appendPathComponent(std::string_view s, std::string_view component) {
  std::string out;
  out.reserve(s.size() + 1 + component.size());
  out += s;
  out += '/';
  out += component;
  return out;
}

std::string renderPathFrom(std::string_view start, const std::vector<std::string>& components) {
  std::string out(start);
  for (const auto& c : components) {
    out += '/';
    out += c;
  }
  return out;
}

}  // namespace zarn::vorl
