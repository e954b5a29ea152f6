// The progress display of a build session: each report from the daemon is drawn as a tree over
// the whole terminal window, and the end of the install is announced on one line.
//
// The display keeps no state: every report is drawn from its own content. Texts received from
// the daemon (stage texts, component names, failure messages) that hold control characters are
// written in their escaped form, never raw, so a report cannot drive the terminal.
#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "src/Realize/Client.hpp"

namespace zarn::client {

using realize::ClientPackage;
using vorl::Progress;

// Received text as the terminal gets it: unchanged, or, when it holds a control character, its
// escaped literal.
std::string terminalText(const std::string& text);

// The package's path "system/plan.name", with its name made safe for the terminal.
std::string renderedPackage(const ClientPackage& p);

// "%d%% [%s%s]": the percentage and a bar of 40 characters for a fraction from 0 to 1, or empty
// without a fraction. A fraction that is not a finite number counts as absent. Past either end
// the bar is longer: x * 40 '#' above 1, 40 - x * 40 blanks below 0, each run at most 1000.
std::string progressBar(std::optional<double> fraction);
// The elapsed time as "%0.03fs " (empty when absent or not finite), then the bar.
std::string progressStatus(std::optional<double> elapsed, std::optional<double> fraction);
// One line of a package in its own build, its line end included.
std::string mainProgressLine(const ClientPackage& p, std::optional<double> elapsed, std::optional<double> fraction,
                             const std::string& stage);
// The line of a package waiting for its dependencies, its line end included.
std::string waitingLine(const ClientPackage& p);

using RenderedSet = std::set<ClientPackage>;
// The lines of a report, depth first, the dependencies before the package that waits for them;
// a package already in the set is skipped with everything below it.
std::pair<RenderedSet, std::string> progressLines(const ClientPackage& p, const Progress& progress, RenderedSet rendered);

// The whole screen of one report: hide the cursor, go to the top-left corner, the lines, erase
// below, show the cursor.
std::string progressScreen(const ClientPackage& p, const Progress& progress);
// The completion line: "Completed install of %s\n" or "Failed install of %s : %s\n".
std::string installLine(const ClientPackage& p, const std::optional<std::string>& failure);

// Writes one screen to `out`.
void showProgressScreen(std::FILE* out, const ClientPackage& p, const Progress& progress);
// Writes the completion line to `out` and passes the result on.
std::optional<std::string> reportInstall(std::FILE* out, const ClientPackage& p,
                                         const std::optional<std::string>& result);

// The client's progress callbacks over standard output: nothing at the start, a screen per
// report, the completion line at the end.
const realize::ShowProgress& clientShowProgress();
// The same callbacks over another stream.
realize::ShowProgress showProgressTo(std::FILE* out);

}  // namespace zarn::client
