/*
 * Checks in which order a visitor's callbacks and continuations run, and that the ways of driving
 * or changing a visitor keep to it. A tracing visitor writes a name to a shared log at each layer;
 * one helper runs it over a tree value directly, another through the sink driver, and tests
 * compare the logs with each other or with lists written out by hand. The other tests look at what
 * a visitor leaves behind: recorded sink events, a rebuilt tree, encoded bytes or files on disk.
 */
#include "src/Data/VORL/SourceTreeHylo.hpp"

#include <gtest/gtest.h>

#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using namespace zarn::vorl::testing;
using namespace source_tree_rep;
using codec::Box;
using codec::DefaultHylo1Of;
using codec::DefaultHyloOf;
using codec::mkFreeHylo;
using codec::pure;
using codec::Step;
using Log = std::shared_ptr<std::vector<std::string>>;
using Events = std::vector<std::string>;

// A visitor that logs every callback and continuation it is given, with the values it sees.
codec::Fn<Step<Box>(Box)> k(const Log& log, std::string name) {
  // The name is logged when the step is performed, not when the continuation is called, so the log
  // shows the order of execution. The box goes through unchanged.
  return [log, name](Box b) -> Step<Box> {
    return [log, name, b] {
      log->push_back(name);
      return b;
    };
  };
}
Step<Box> note(const Log& log, std::string what) {
  return [log, what] {
    log->push_back(what);
    return Box();
  };
}

// Builds a complete visitor by hand, with a named continuation at each layer. Directories and
// links share the names k.field, k.selector and k.ctor; what tells them apart in a log is the
// k.dir or k.link that follows.
SourceTree_DefaultHylo<Box> tracer(const Log& log) {
  codec::Map_Hylo<ShortBytes, SourceTree, Box> map{
      [log](std::int64_t n) { return note(log, "map.begin " + std::to_string(n)); },
      [log](Box) {
        codec::SimpleHylo<ShortBytes, Box> leaf{[log](ShortBytes n) { return note(log, "name " + std::string(n.view())); }};
        return mkFreeHylo<DefaultHyloOf<ShortBytes>, Box>(leaf, k(log, "k.key"));
      },
      [log](Box) {
        // Deferred because the visitor contains itself: making the inner tracer right here would
        // recurse without end. All levels write to the same log.
        return codec::FreeHylo<DefaultHyloOf<SourceTree>, Box>{
            codec::Lazy<SourceTree_DefaultHylo<Box>>::deferred([log] { return tracer(log); }), k(log, "k.value")};
      },
      [log](Box) { return note(log, "map.end"); }};
  auto dirStep = mkFreeHylo<DefaultHylo1Of<DirNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<M1<MetaS, K1<SourceEntries>>>, Box>(
          mkFreeHylo<DefaultHylo1Of<K1<SourceEntries>>, Box>(
              mkFreeHylo<DefaultHyloOf<SourceEntries>, Box>(map, k(log, "k.field")), k(log, "k.selector")),
          k(log, "k.ctor")),
      k(log, "k.dir"));

  codec::Pair_Hylo<PermField, ContentsField, Box> pair{
      note(log, "pair.begin"),
      [log](Box) {
        // Logged by the callback itself rather than by a step, so this marks the moment the driver
        // asks for the permission's visitor. The same goes for pair.right and the sides of both
        // choices.
        log->push_back("pair.left");
        codec::SimpleHylo<SourcePerm, Box> leaf{[log](SourcePerm p) {
          return note(log, p == SourcePerm::Executable ? "perm E" : "perm D");
        }};
        return mkFreeHylo<DefaultHylo1Of<PermField>, Box>(
            mkFreeHylo<DefaultHylo1Of<K1<SourcePerm>>, Box>(
                mkFreeHylo<DefaultHyloOf<SourcePerm>, Box>(leaf, k(log, "k.permField")), k(log, "k.permSelector")),
            k(log, "k.permStep"));
      },
      [log](Box) {
        log->push_back("pair.right");
        codec::LBS_Hylo<Box> lbs{
            [log](std::optional<std::int64_t> n) { return note(log, "lbs.begin " + (n ? std::to_string(*n) : "-")); },
            [log](Box, Bytes b) { return note(log, "lbs.chunk " + b.toString()); },
            [log](Box) { return note(log, "lbs.end"); }};
        return mkFreeHylo<DefaultHylo1Of<ContentsField>, Box>(
            mkFreeHylo<DefaultHylo1Of<K1<LazyBytes>>, Box>(
                mkFreeHylo<DefaultHyloOf<LazyBytes>, Box>(lbs, k(log, "k.contentsField")), k(log, "k.contentsSelector")),
            k(log, "k.contentsStep"));
      }};
  auto fileStep = mkFreeHylo<DefaultHylo1Of<FileNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<codec::Prod<PermField, ContentsField>>, Box>(pair, k(log, "k.ctor")), k(log, "k.file"));

  codec::SimpleHylo<ShortBytes, Box> target{[log](ShortBytes t) { return note(log, "target " + std::string(t.view())); }};
  auto linkStep = mkFreeHylo<DefaultHylo1Of<LinkNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<M1<MetaS, K1<ShortBytes>>>, Box>(
          mkFreeHylo<DefaultHylo1Of<K1<ShortBytes>>, Box>(
              mkFreeHylo<DefaultHyloOf<ShortBytes>, Box>(target, k(log, "k.field")), k(log, "k.selector")),
          k(log, "k.ctor")),
      k(log, "k.link"));

  codec::Union_Hylo<FileNode, LinkNode, Box> inner{
      note(log, "inner.leftBegin"), [log, fileStep](Box) { log->push_back("inner.left"); return fileStep; },
      note(log, "inner.rightBegin"), [log, linkStep](Box) { log->push_back("inner.right"); return linkStep; }};
  codec::Union_Hylo<DirNode, FileOrLink, Box> outer{
      note(log, "outer.leftBegin"), [log, dirStep](Box) { log->push_back("outer.left"); return dirStep; },
      note(log, "outer.rightBegin"), [log, inner](Box) {
        log->push_back("outer.right");
        return mkFreeHylo<DefaultHylo1Of<FileOrLink>, Box>(inner, k(log, "k.rest"));
      }};
  return mkFreeHylo<DefaultHylo1Of<TreeRep>, Box>(
      mkFreeHylo<DefaultHylo1Of<Alternatives>, Box>(outer, k(log, "k.datatype")), k(log, "k.tree"));
}

// Runs the tracer by the framework's own traversal of a value. The log is new for each call, so
// results can be compared directly.
Events traced(const SourceTree& t) {
  Log log = std::make_shared<Events>();
  codec::performHylo(tracer(log), t);
  return *log;
}

// The same tree and tracer, but the walk now arrives as sink events that the driver turns back
// into callbacks. The tracer's result is already a Box, so boxing adds no layer that could change
// the log.
Events tracedByDriver(const SourceTree& t) {
  Log log = std::make_shared<Events>();
  driveSourceTreeVisitor(tracer(log), [&](SourceTreeSink& s) { traverseSourceTree(t, s); });
  return *log;
}

TEST(SourceTreeVisit, ALinkIsVisitedOnTheRightOfBothChoicesWithSevenContinuations) {
  // Only right sides show up before the leaf, and the seven continuations then run from the field
  // out to the tree.
  EXPECT_EQ(traced(linkTo("t")),
            (Events{"outer.rightBegin", "outer.right", "inner.rightBegin", "inner.right", "target t", "k.field",
                    "k.selector", "k.ctor", "k.link", "k.rest", "k.datatype", "k.tree"}));
}

TEST(SourceTreeVisit, AFileVisitsItsPermissionWholeBeforeItsContents) {
  // The permission's leaf and its three continuations are over before pair.right. The two chunks
  // "ab" and "c" stay separate.
  EXPECT_EQ(traced(chunkedFile(SourcePerm::Executable, {"ab", "c"})),
            (Events{"outer.rightBegin", "outer.right", "inner.leftBegin", "inner.left", "pair.begin", "pair.left",
                    "perm E", "k.permField", "k.permSelector", "k.permStep", "pair.right", "lbs.begin -",
                    "lbs.chunk ab", "lbs.chunk c", "lbs.end", "k.contentsField", "k.contentsSelector",
                    "k.contentsStep", "k.ctor", "k.file", "k.rest", "k.datatype", "k.tree"}));
}

TEST(SourceTreeVisit, ADirectoryVisitsEachEntryWholeInNameOrder) {
  // The entries are given as b, a and visited as a, b. Each one runs through to k.tree and k.value
  // before the next name, and the empty directory b goes straight from map.begin 0 to map.end.
  EXPECT_EQ(traced(dirOf({{"b", dirOf({})}, {"a", linkTo("x")}})),
            (Events{"outer.leftBegin", "outer.left", "map.begin 2",
                    "name a", "k.key", "outer.rightBegin", "outer.right", "inner.rightBegin", "inner.right",
                    "target x", "k.field", "k.selector", "k.ctor", "k.link", "k.rest", "k.datatype", "k.tree",
                    "k.value",
                    "name b", "k.key", "outer.leftBegin", "outer.left", "map.begin 0", "map.end", "k.field",
                    "k.selector", "k.ctor", "k.dir", "k.datatype", "k.tree", "k.value",
                    "map.end", "k.field", "k.selector", "k.ctor", "k.dir", "k.datatype", "k.tree"}));
}

TEST(SourceTreeVisit, TheDriverCallsTheVisitorExactlyAsTheTraversalOfAValue) {
  // The cases cover an empty directory, an empty file, several chunks and nesting. The empty file
  // matters because both walks have to agree on whether empty contents give a chunk.
  const SourceTree trees[] = {
      dirOf({}),
      dataFile(""),
      chunkedFile(SourcePerm::Data, {"x", "yz"}),
      linkTo("/abs"),
      dirOf({{"d", dirOf({{"e", dataFile("1", SourcePerm::Executable)}, {"f", linkTo("..")}})},
             {"g", dirOf({})},
             {"h", chunkedFile(SourcePerm::Data, {"p", "q", "r"})}}),
  };
  for (const auto& t : trees) EXPECT_EQ(tracedByDriver(t), traced(t));
}

TEST(SourceTreeVisit, TheSinkVisitorDeliversWhatTheDirectWalkDelivers) {
  SourceTree t = dirOf({{"d", dirOf({{"e", dataFile("1", SourcePerm::Executable)}})},
                        {"h", chunkedFile(SourcePerm::Data, {"p", "q"})},
                        {"l", linkTo("t")}});
  auto viaVisitor = std::make_shared<RecordingSink>();
  // The last pair of parentheses performs the step; without it the sink would record nothing. The
  // step only refers to `t`, which outlives it here.
  sourceTreeHyloStep(sinkVisitor(viaVisitor), t)();
  RecordingSink direct;
  traverseSourceTree(t, direct);
  EXPECT_EQ(viaVisitor->events, direct.events);
}

TEST(SourceTreeVisit, TheBuildVisitorRebuildsFromAnyProducer) {
  SourceTree t = dirOf({{"z", dataFile("zz")}, {"a", dirOf({{"l", linkTo("x")}})}});
  EXPECT_TRUE(codec::performHylo(buildSourceTreeHylo(), t) == t);
  // Entries delivered in descending order, and a name delivered twice: the map keeps the last.
  SourceTree built = driveSourceTreeVisitor(buildSourceTreeHylo(), [](SourceTreeSink& s) {
    // The count is the number of entries delivered, the repeated name included: three arrive and
    // two remain in the result.
    s.beginDir(3);
    s.entryName(Bytes::copy("b"));
    s.symLink(Bytes::copy("first"));
    s.entryName(Bytes::copy("a"));
    s.beginFile(SourcePerm::Data, 2);
    s.fileChunk(Bytes::copy("hi"));
    s.endFile();
    s.entryName(Bytes::copy("b"));
    s.symLink(Bytes::copy("second"));
    s.endDir();
  });
  // The second "b" has replaced the first, and "a" compares equal although it came with an
  // announced length of 2.
  EXPECT_TRUE(built == dirOf({{"a", dataFile("hi")}, {"b", linkTo("second")}}));
}

TEST(SourceTreeVisit, ReadingIntoTheEncoderVisitorGivesTheSinkEncoding) {
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  writeFile(d / "t/a", "hi");
  ASSERT_EQ(::symlink("a", (d / "t/l").c_str()), 0);
  std::string bytes;
  auto enc = sourceTreeEncoderFor([&](Bytes b) -> Step<codec::Unit> {
    // The piece is captured by value, as the step may be performed after the consumer call has
    // returned. `bytes` is captured by reference and must outlive the visitor.
    return [&bytes, b] {
      bytes.append(b.view());
      return codec::Unit{};
    };
  });
  readSourceTree(d / "t", enc)();
  // The pieces are joined before the comparison, so this fixes the bytes but not where one piece
  // ends and the next begins.
  EXPECT_EQ(toHex(bytes), "c6 a2 41 61 c7 82 f4 42 68 69 41 6c c8 41 61");
  SourceTree t = readSourceTree(d / "t", buildSourceTreeHylo())();
  // The link comes back with its target text "a", not with the contents of the file it points to.
  EXPECT_TRUE(t == dirOf({{"a", dataFile("hi")}, {"l", linkTo("a")}}));
}

TEST(SourceTreeVisit, TheWriterVisitorLaysOutATreeValue) {
  TempDir d;
  SourceTree t = dirOf({{"bin", dirOf({{"x", dataFile("#!", SourcePerm::Executable)}})}, {"l", linkTo("bin/x")}});
  sourceTreeHyloStep(writeSourceTree(d / "out"), t)();
  // Reading the directory back checks contents, the executable permission and the link target
  // together.
  EXPECT_TRUE(readSourceTree(d / "out", buildSourceTreeHylo())() == t);
  struct stat st;
  ASSERT_EQ(::lstat((d / "out/bin/x").c_str(), &st), 0);
  // The comparison above sees only whether the file is executable; this one pins the exact mode, a
  // regular file that all may read and run and none may write.
  EXPECT_EQ(st.st_mode, S_IFREG | 0555u);
}

TEST(SourceTreeVisit, HoistAndBindKeepTheCallbacks) {
  SourceTree t = dirOf({{"f", chunkedFile(SourcePerm::Data, {"a", "b"})}, {"l", linkTo("x")}});
  Log log = std::make_shared<Events>();
  int changed = 0;
  // A context change is given each piece of work as `inner` and has to call it, otherwise that
  // step would not happen; this one merely counts.
  codec::ContextChange count([&](const codec::Fn<void()>& inner) {
    ++changed;
    inner();
  });
  codec::performHylo(hoistSourceTreeStep(count, tracer(log)), t);
  EXPECT_EQ(*log, traced(t));
  // Without this check, a hoist that ignored the change altogether would pass as well.
  EXPECT_GT(changed, 0);
  auto bound = codec::bindHylo<SourceTree>(tracer(log), [](Box) { return pure(std::string("after")); });
  // The hoisted walk has filled this same log, so it is emptied before the bound visitor runs.
  log->clear();
  EXPECT_EQ(codec::performHylo(bound, t), "after");
  // Binding replaces the result and leaves no trace in the log: the callbacks before it are the
  // same as for the plain tracer.
  EXPECT_EQ(*log, traced(t));
}

}  // namespace
}  // namespace zarn::vorl
