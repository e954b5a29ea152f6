// Realizes a fixed graph of packages (sources, a command build through the recording jail, an
// indirect build) under a given directory, or checks what is installed there. For tests that
// kill a building process at random points.
//
//   RealizeGraph DIR build      realize every top package, one after the other; exit 1 on a failure
//   RealizeGraph DIR check      every install path is complete or absent (exit 0), else exit 1
//   RealizeGraph DIR complete   every install path is complete (exit 0), else exit 1
#include <iostream>

#include "src/Data/VORL/SourceTreeRead.hpp"
#include "src/Realize/StoreTesting.hpp"

using namespace zarn;
using namespace zarn::realize;
using namespace zarn::realize::testing;

namespace {

struct Graph {
  Scripted& d;
  vorl::SourceTree big, small, tools, stored;
  vorl::PlanID src, toolsPlan, command, storedId, gen, ind;

  explicit Graph(Scripted& s) : d(s) {
    std::vector<std::pair<std::string, vorl::SourceTree>> files, sub;
    for (int i = 0; i < 40; ++i) sub.emplace_back("f" + std::to_string(i), file(std::string(2000, char('a' + i % 26)), i % 3 == 0));
    for (int i = 0; i < 8; ++i) files.emplace_back("d" + std::to_string(i), dir(sub));
    big = dir(files);
    small = file("small");
    tools = dir({{"bin", dir({{"cc", file("#!", true)}})}});
    stored = dir({{"x", file("made by the stored plan")}});
    src = d.plan(sourcePlan({{"big", {d.tree(big), {}}}, {"small", {d.tree(small), {}}}}));
    toolsPlan = d.plan(sourcePlan({{"cc", {d.tree(tools), {}}}}));
    command = d.plan(commandPlan(toolsPlan, "cc", {{"out", {}}, {"aux", {}}},
                                 {{"SRC", depsValue(vorl::DepType::TargetDep, {entry(refDefault(src, "big")), entry(refDefault(src, "small"))})}},
                                 {}, {"bin", "cc"}));
    auto storedPlan = sourcePlan({{"x", {d.tree(stored), {}}}});
    storedId = planIdFor(storedPlan);
    gen = d.plan(sourcePlan({{"gen", {d.tree(file(planText(storedPlan))), {}}}}));
    ind = d.plan(indirectPlan(gen, "gen"));
    d.jailArgs = {"make=out:dir", "make=aux:file", "sleep=20"};
  }

  std::vector<Package> tops() const { return {{kX86, command, "out"}, {kX86, ind, "x"}}; }

  // Each install path with its check of completeness.
  std::vector<std::pair<Package, std::function<bool(const std::string&)>>> installs() const {
    // An unpacked tree is complete when it reads back as the tree and every directory in it,
    // its top included, is read-only.
    auto tree = [](vorl::SourceTree want) {
      return [want](const std::string& p) {
        vorl::SourceTree got = vorl::buildSourceTree([&](vorl::SourceTreeSink& s) { vorl::readSourceTree(std::string_view(p), s); });
        if (got != want) return false;
        if (!fs::is_directory(fs::symlink_status(p))) return true;
        if (modeOf(p) != 0555) return false;
        for (const auto& e : fs::recursive_directory_iterator(p))
          if (e.is_directory() && !e.is_symlink() && modeOf(e.path().string()) != 0555) return false;
        return true;
      };
    };
    Package out{kX86, command, "out"}, aux{kX86, command, "aux"}, made{kX86, storedId, "x"};
    return {
        {{kX86, src, "big"}, tree(big)},
        {{kX86, src, "small"}, tree(small)},
        {{kX86, toolsPlan, "cc"}, tree(tools)},
        {out, [](const std::string& p) { return readAll(p + "/sub/data") == "data" && modeOf(p) == 0555 && modeOf(p + "/tool") == 0555; }},
        {aux, [](const std::string& p) { return readAll(p) == "file contents" && modeOf(p) == 0444; }},
        {{kAny, gen, "gen"}, [this](const std::string& p) { return readAll(p) == planText(sourcePlan({{"x", {vorl::sourceIdOf(stored), {}}}})); }},
        {made, tree(stored)},
        {{kX86, ind, "x"}, [made](const std::string& p) { return fs::read_symlink(p).string() == packagePath(made); }},
    };
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: RealizeGraph DIR build|check|complete\n";
    return 2;
  }
  std::string mode = argv[2];
  Scripted d(argv[1]);
  d.jail = fs::absolute(fs::path(argv[0])).parent_path().string() + "/RecordingJail";
  Graph g(d);
  if (mode == "build") {
    for (const auto& p : g.tops()) {
      if (auto failure = d.build(p)) {
        std::cerr << "failed: " << *failure << "\n";
        return 1;
      }
    }
    return 0;
  }
  int bad = 0;
  for (const auto& [pkg, complete] : g.installs()) {
    std::string path = packagePath(pkg);
    if (!exists(path)) {
      if (mode == "complete") {
        std::cerr << "absent: " << path << "\n";
        ++bad;
      }
      continue;
    }
    bool ok = false;
    try {
      ok = complete(path);
    } catch (const std::exception& e) {
      std::cerr << path << ": " << e.what() << "\n";
    }
    if (!ok) {
      std::cerr << "incomplete: " << path << "\n";
      ++bad;
    }
  }
  return bad ? 1 : 0;
}
