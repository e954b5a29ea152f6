// System names: texts, codes, parsing and display.
#include "src/Data/VORL/SystemName.hpp"

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::vorl {

std::string_view systemNameText(SystemName s) {
  switch (s) {
    case SystemName::AnySystem: return kAnySystemText;
    case SystemName::Linux_X86_64: return kLinuxX86_64Text;
    case SystemName::Linux_ARM64: return kLinuxARM64Text;
  }
  // Reached only for a value outside the enumerators, which is shown as AnySystem.
  return kAnySystemText;
}

// Codes start at 1, leaving 0 free for DefaultSystem in metaSystemNameFromCode. The full 64-bit
// value is compared, so 257 is refused, not cut down to 1.
std::optional<SystemName> systemNameFromCode(std::uint64_t c) {
  switch (c) {
    case 1: return SystemName::AnySystem;
    case 2: return SystemName::Linux_X86_64;
    case 3: return SystemName::Linux_ARM64;
    default: return std::nullopt;
  }
}

// Matches whole texts exactly, so differences in case or extra spaces give nullopt.
std::optional<SystemName> parseSystemName(std::string_view t) {
  if (t == kAnySystemText) return SystemName::AnySystem;
  if (t == kLinuxARM64Text) return SystemName::Linux_ARM64;
  if (t == kLinuxX86_64Text) return SystemName::Linux_X86_64;
  return std::nullopt;
}

// The precedence is unused because a bare name never needs parentheses.
void showsPrec(std::string& out, int /*prec*/, SystemName s) {
  switch (s) {
    case SystemName::AnySystem: out += "AnySystem"; return;
    case SystemName::Linux_X86_64: out += "Linux_X86_64"; return;
    case SystemName::Linux_ARM64: out += "Linux_ARM64"; return;
  }
}

std::uint8_t metaSystemNameCode(const MetaSystemName& s) {
  if (auto* o = std::get_if<OtherSystem>(&s)) return systemNameCode(o->system);
  return 0;
}

// For example, 0 gives DefaultSystem, 2 gives OtherSystem holding Linux_X86_64, and 4 gives
// nullopt.
std::optional<MetaSystemName> metaSystemNameFromCode(std::uint64_t c) {
  if (c == 0) return MetaSystemName{DefaultSystem{}};
  if (auto s = systemNameFromCode(c)) return MetaSystemName{OtherSystem{*s}};
  return std::nullopt;
}

std::string_view metaSystemNameText(const MetaSystemName& s) {
  if (auto* o = std::get_if<OtherSystem>(&s)) return systemNameText(o->system);
  return kDefaultSystemText;
}

// Accepts what metaSystemNameText produces: the default's text first, then those of the plain
// systems.
std::optional<MetaSystemName> parseMetaSystemName(std::string_view t) {
  if (t == kDefaultSystemText) return MetaSystemName{DefaultSystem{}};
  if (auto s = parseSystemName(t)) return MetaSystemName{OtherSystem{*s}};
  return std::nullopt;
}

void showsPrec(std::string& out, int prec, const MetaSystemName& s) {
  if (auto* o = std::get_if<OtherSystem>(&s)) {
    // As an argument (precedence 11) the value shows as "(OtherSystem Linux_ARM64)"; at 0 the
    // parentheses are left out.
    showParen(out, prec >= 11, [&] {
      out += "OtherSystem ";
      showsPrec(out, 11, o->system);
    });
  } else {
    out += "DefaultSystem";
  }
}

}  // namespace zarn::vorl
