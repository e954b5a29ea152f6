#include "src/Zarn/Client/Progress.hpp"

#include <cmath>
#include <cstdint>

#include "codec/Show.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Zarn/Client/Output.hpp"

namespace zarn::client {

namespace {

constexpr const char kEsc = '\x1b';
constexpr std::int64_t kBarWidth = 40;
constexpr std::int64_t kMaxBarRun = 1000;

std::string lineEnd() { return std::string(1, kEsc) + "[0K\n"; }

std::optional<double> finite(std::optional<double> x) {
  if (x && !std::isfinite(*x)) return std::nullopt;
  return x;
}

// Rounded to the nearest integer, a tie to the even one.
std::int64_t roundEven(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

// A control character: C0, DEL or C1 (as a code point).
bool hasControl(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::string terminalText(const std::string& text) {
  if (!hasControl(text)) return text;
  std::string out;
  codec::showsStringLiteral(out, text);
  return out;
}

std::string renderedPackage(const ClientPackage& p) {
  std::string path = vorl::packageIdToPath(p);
  return hasControl(p.name) ? terminalText(path) : path;
}

std::string progressBar(std::optional<double> fraction) {
  fraction = finite(fraction);
  if (!fraction) return "";
  double x = *fraction;
  // Both products are finite for a finite x; out of the integers' range they are limited.
  auto clampRound = [](double v) {
    if (v >= 9.2e18) return std::int64_t(9200000000000000000);
    if (v <= -9.2e18) return std::int64_t(-9200000000000000000);
    return roundEven(v);
  };
  std::int64_t n = clampRound(x * 40);
  std::int64_t p = clampRound(x * 100);
  // Past either end the bar grows with the fraction (1.5 gives 60 '#', -0.25 gives 50 blanks);
  // each run is limited so that an absurd fraction cannot make an absurd line.
  auto run = [](std::int64_t k) { return static_cast<std::size_t>(k <= 0 ? 0 : (k > kMaxBarRun ? kMaxBarRun : k)); };
  std::string out = std::to_string(p) + "% [";
  out.append(run(n), '#');
  out.append(run(kBarWidth - n), ' ');
  return out + "]";
}

std::string progressStatus(std::optional<double> elapsed, std::optional<double> fraction) {
  std::string out;
  elapsed = finite(elapsed);
  if (elapsed) {
    // The largest double has 309 digits before the point.
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%0.03fs ", *elapsed);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
  }
  return out + progressBar(fraction);
}

std::string mainProgressLine(const ClientPackage& p, std::optional<double> elapsed, std::optional<double> fraction,
                             const std::string& stage) {
  std::string right = progressStatus(elapsed, fraction);
  // Built by appending: a literal joined to a temporary string makes g++ 12 at -O3 warn falsely.
  std::string out = "[";
  out += terminalText(stage);
  out += "] ";
  out += renderedPackage(p);
  out += kEsc;
  out += "[0K";
  out += kEsc;
  out += "[999C";
  out += kEsc;
  out += '[';
  out += std::to_string(right.size());
  out += 'D';
  out += right;
  out += lineEnd();
  return out;
}

std::string waitingLine(const ClientPackage& p) { return "[waiting] " + renderedPackage(p) + lineEnd(); }

namespace {
// Appends the lines of one package to `text`: each level adds its own lines only, so a report
// of a long chain costs its size, not its size times its depth.
void appendProgressLines(const ClientPackage& p, const Progress& progress, RenderedSet& rendered, std::string& text) {
  if (!rendered.insert(p).second) return;
  if (auto* m = std::get_if<vorl::MainProgress>(&progress.value)) {
    text += mainProgressLine(p, m->progressDuration, m->progressFraction, m->progressText);
    return;
  }
  for (const auto& [dep, depProgress] : std::get<vorl::BuildingDeps>(progress.value).buildingDeps)
    appendProgressLines(dep, depProgress, rendered, text);
  text += waitingLine(p);
}
}  // namespace

std::pair<RenderedSet, std::string> progressLines(const ClientPackage& p, const Progress& progress, RenderedSet rendered) {
  std::string text;
  appendProgressLines(p, progress, rendered, text);
  return {std::move(rendered), std::move(text)};
}

std::string progressScreen(const ClientPackage& p, const Progress& progress) {
  std::string esc(1, kEsc);
  return esc + "[?25l" + esc + "[H" + progressLines(p, progress, {}).second + esc + "[0J" + esc + "[?25h";
}

std::string installLine(const ClientPackage& p, const std::optional<std::string>& failure) {
  if (!failure) return "Completed install of " + renderedPackage(p) + "\n";
  return "Failed install of " + renderedPackage(p) + " : " + terminalText(*failure) + "\n";
}

void showProgressScreen(std::FILE* out, const ClientPackage& p, const Progress& progress) {
  writeOut(out, progressScreen(p, progress));
}

std::optional<std::string> reportInstall(std::FILE* out, const ClientPackage& p,
                                         const std::optional<std::string>& result) {
  writeOut(out, installLine(p, result));
  return result;
}

realize::ShowProgress showProgressTo(std::FILE* out) {
  return realize::ShowProgress{
      [](const ClientPackage&) {},
      [out](const ClientPackage& p, const Progress& progress) { showProgressScreen(out, p, progress); },
      [out](const ClientPackage& p, const std::optional<std::string>& result) { return reportInstall(out, p, result); }};
}

const realize::ShowProgress& clientShowProgress() {
  static const realize::ShowProgress callbacks = showProgressTo(stdout);
  return callbacks;
}

}  // namespace zarn::client
