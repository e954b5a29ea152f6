/*
 * Turns an error's trace into text, one entry at a time, with the shape as the last line. Each
 * entry is built whole in one string and written once, so a file that fails to read leaves no
 * partial entry behind. Lines are views into the entry's text, and columns count from 1 with the
 * end column excluded.
 */
#include "src/Zarn/Client/ErrorReport.hpp"

#include <string_view>
#include <vector>

#include "src/Zarn/Client/Files.hpp"
#include "src/Zarn/Client/Output.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::client {

namespace {

// The lines of `text`: split at each line break, which is not part of a line; text after the
// last line break is a line only when it is not empty.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Decodes first, so a two-byte letter widens a marker by one column, not two.
std::int64_t characters(std::string_view line) { return static_cast<std::int64_t>(script::decodeUtf8(line).size()); }

// Empty for zero or negative counts, which empty or reversed spans produce.
std::string repeat(std::int64_t n, char c) { return n > 0 ? std::string(static_cast<std::size_t>(n), c) : std::string(); }

void reportEntry(std::FILE* out, const std::string& sourceText, const script::TraceEntry& e) {
  const script::SourcePos& start = e.start;
  const script::SourcePos& end = e.end;
  // Declared outside the branch because the line views below point into it.
  std::string fileText;
  const std::string* text = &sourceText;
  if (start.sourceName != kCommandLineSource) {
    fileText = readWholeFile(start.sourceName);
    text = &fileText;
  }
  std::string report = "Error: " + start.sourceName + ": " + std::to_string(start.sourceLine) + "," +
                       std::to_string(start.sourceColumn) + "-" + std::to_string(end.sourceLine) + "," +
                       std::to_string(end.sourceColumn) + ", in " + e.label + "\n";
  std::int64_t n = std::int64_t{end.sourceLine} - start.sourceLine + 1;
  if (n > 0) {
    std::vector<std::string_view> lines = splitLines(*text);
    std::int64_t skip = start.sourceLine > 1 ? start.sourceLine - 1 : 0;
    std::vector<std::string_view> kept;
    // Stops at the end of the text, so a span of three lines over a one-line text takes the
    // single-line form.
    for (std::int64_t i = skip; i < static_cast<std::int64_t>(lines.size()) && i < skip + n; ++i)
      kept.push_back(lines[static_cast<std::size_t>(i)]);
    if (kept.size() == 1) {
      ((report += "  ") += kept[0]) += "\n";
      // Columns 5 to 9 give four spaces and four carets.
      report += "  " + repeat(start.sourceColumn - 1, ' ') + repeat(end.sourceColumn - start.sourceColumn, '^') + "\n";
    } else if (kept.size() >= 2) {
      // With 13 characters and start column 5, ten dashes follow, ending two columns past the
      // line.
      report += "  " + repeat(start.sourceColumn - 1, ' ') + "<" +
                repeat(characters(kept[0]) - start.sourceColumn + 2, '-') + "\n";
      for (std::string_view line : kept) ((report += "  ") += line) += "\n";
      // The first two dashes fill the indent; end column 5 adds three, putting '>' under column 4,
      // the last one covered.
      report += "--" + repeat(end.sourceColumn - 2, '-') + ">\n";
    }
  }
  writeOut(out, report);
}

}  // namespace

void reportErrorTo(std::FILE* out, const std::string& sourceText, const script::Trace& trace,
                   const script::ErrorShape& shape) {
  for (const script::TraceEntry& e : trace) reportEntry(out, sourceText, e);
  writeOut(out, script::showErrorShape(shape) + "\n");
}

void reportError(const std::string& sourceText, const script::Trace& trace, const script::ErrorShape& shape) {
  reportErrorTo(stdout, sourceText, trace, shape);
}

}  // namespace zarn::client
