// System names: the target platforms that plans choose values for and packages are built for.
//
// `SystemName` names a concrete target or any target ("any"); it keys every per-system value
// and names the system of install requests, progress reports and package paths.
// `MetaSystemName` is the system of package references inside plans: `DefaultSystem` or one
// named system.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::vorl {

// ORDER: the enumerator order fixes the codes (index + 1), the CBOR bytes, the order of
// per-system overrides and with them plan digests. Never reorder.
enum class SystemName : std::uint8_t { AnySystem, Linux_X86_64, Linux_ARM64 };

// The three text forms; the renderer, the parser and package paths all use these constants.
inline constexpr std::string_view kAnySystemText = "any";
inline constexpr std::string_view kLinuxX86_64Text = "linux-x86-64";
inline constexpr std::string_view kLinuxARM64Text = "linux-arm-64";
inline constexpr std::string_view kDefaultSystemText = "default";

// "any", "linux-x86-64" or "linux-arm-64".
std::string_view systemNameText(SystemName s);
// The constructor index: 0, 1, 2.
inline int systemNameIndex(SystemName s) { return static_cast<int>(s); }
// The one-byte code: 1, 2, 3.
inline std::uint8_t systemNameCode(SystemName s) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(s) + 1);
}
// The system with the code `c`, or nothing for any code but 1, 2 and 3.
std::optional<SystemName> systemNameFromCode(std::uint64_t c);
// The system whose text is exactly `t` (case-sensitive, no trimming), or nothing.
std::optional<SystemName> parseSystemName(std::string_view t);

// Constructor order: AnySystem < Linux_X86_64 < Linux_ARM64.
inline std::strong_ordering compareSystemName(SystemName a, SystemName b) {
  return static_cast<std::uint8_t>(a) <=> static_cast<std::uint8_t>(b);
}

// The constructor name, whatever the precedence.
void showsPrec(std::string& out, int prec, SystemName s);

// ORDER: alternative order fixes the codes and the order (DefaultSystem first).
struct DefaultSystem {
  friend bool operator==(DefaultSystem, DefaultSystem) { return true; }
  friend std::strong_ordering operator<=>(DefaultSystem, DefaultSystem) {
    return std::strong_ordering::equal;
  }
};
struct OtherSystem {
  SystemName system;
  friend bool operator==(const OtherSystem&, const OtherSystem&) = default;
  friend std::strong_ordering operator<=>(const OtherSystem&, const OtherSystem&) = default;
};
// std::variant orders by alternative first, then by value: DefaultSystem sorts before every
// OtherSystem, and OtherSystems order by their systems.
using MetaSystemName = std::variant<DefaultSystem, OtherSystem>;

// 0 for DefaultSystem, else the system's code.
std::uint8_t metaSystemNameCode(const MetaSystemName& s);
// DefaultSystem for 0, OtherSystem for 1 to 3, nothing otherwise.
std::optional<MetaSystemName> metaSystemNameFromCode(std::uint64_t c);
// "default", or the system's text.
std::string_view metaSystemNameText(const MetaSystemName& s);
// DefaultSystem for exactly "default", else OtherSystem of parseSystemName, or nothing.
std::optional<MetaSystemName> parseMetaSystemName(std::string_view t);

// "DefaultSystem"; "OtherSystem Linux_ARM64", enclosed in parentheses at precedence 11 or more.
void showsPrec(std::string& out, int prec, const MetaSystemName& s);

}  // namespace zarn::vorl
