/*
 * Drives the tree writer against real temporary directories and inspects what lands there. Whole
 * tree values are walked into the writer and read back or compared by their encoding, while
 * misuse, name clashes and abandoned writes are played as hand-made event sequences, because a
 * tree value holds each name once and in a valid order. Chains of nested directories exercise the
 * writer's bounded set of open descriptors, including a directory moved away in the middle of a
 * write. Most checks go through lstat, so that a link is judged itself and not by what it points
 * to.
 */
#include "src/Data/VORL/SourceTreeWrite.hpp"

#include <gtest/gtest.h>

#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDirs.hpp"
#include "src/Data/VORL/SourceTreeRead.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using namespace zarn::vorl::testing;

// Trees are written under the creation mask 022, as the daemon runs.
class SourceTreeWrite : public ::testing::Test {
protected:
  // The mask belongs to the whole process, so the old one is kept and put back. Under 022 the
  // modes 0755, 0555 and 0444 pass unchanged, which lets the tests compare them exactly.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  static struct stat lstatOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  // A dangling link counts as existing here, which stat would deny.
  static bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  // The root must not exist yet; a failure in the walk escapes as an exception and fails the test.
  static void write(const SourceTree& t, const std::string& root) {
    SourceTreeWriter w = sourceTreeWriter(root);
    traverseSourceTree(t, w);
    EXPECT_TRUE(w.finished());
  }
  static SourceTree readBack(const std::string& root) {
    return buildSourceTree([&](SourceTreeSink& s) { readSourceTree(root, s); });
  }
  // Gives the message of the SourceIOError that f throws, or "" when f throws nothing, so a search
  // for an expected text then fails. Other exceptions, std::logic_error among them, pass through.
  template <class F>
  static std::string ioError(F&& f) {
    try {
      f();
    } catch (const SourceIOError& e) {
      return e.what();
    }
    return "";
  }

private:
  mode_t oldMask_ = 0;
};

// One tree with the cases that matter to the writer: an executable, a file larger than the buffer,
// an empty file, an empty directory, links that are absolute, dangling or point upwards, and a
// name that is not valid UTF-8.
SourceTree sampleTree() {
  std::string big(100000, '\0');
  // The pattern repeats every 251 bytes, which divides neither the piece size 7000 nor the
  // 65536-byte buffer, so a piece lost, repeated or out of place changes the contents.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  std::vector<std::string> pieces;
  // Fourteen pieces of 7000 and one of 2000. The writer holds nine (63000 bytes), writes them when
  // the tenth does not fit, and writes the remaining 37000 at the end of the file.
  for (std::size_t off = 0; off < big.size(); off += 7000) pieces.push_back(big.substr(off, 7000));
  SourceTree bigFile = chunkedFile(SourcePerm::Data, pieces);
  return dirOf({{"bin", dirOf({{"tool", dataFile("#!/bin/sh\necho\n", SourcePerm::Executable)}})},
                {"big", bigFile},
                {"empty", dataFile("")},
                {"abs", linkTo("/etc/hostname")},
                {"dangling", linkTo("nowhere/at/all")},
                {"up", linkTo("..")},
                {"nested", dirOf({{"deeper", dirOf({{"leaf", dataFile("leaf")}})}, {"z", dirOf({})}})},
                {"\xc3\xa9\xff", dataFile("odd name")}});
}

TEST_F(SourceTreeWrite, WrittenTreeReadsBackEqual) {
  TempDir d;
  SourceTree t = sampleTree();
  write(t, d / "root");
  EXPECT_TRUE(readBack(d / "root") == t);
  EXPECT_EQ(readFile(d / "root/big").size(), 100000u);
}

TEST_F(SourceTreeWrite, ModesAndTimesAreFixed) {
  TempDir d;
  write(sampleTree(), d / "root");
  struct Case {
    const char* rel;
    // Comparing the type bits as well shows that each path is a real directory or file and not a
    // link to one.
    mode_t mode;  // with the type bits
  };
  const Case cases[] = {{"", S_IFDIR | 0555},          {"/bin", S_IFDIR | 0555},
                        {"/bin/tool", S_IFREG | 0555}, {"/big", S_IFREG | 0444},
                        {"/empty", S_IFREG | 0444},    {"/nested/deeper", S_IFDIR | 0555},
                        {"/nested/deeper/leaf", S_IFREG | 0444}, {"/nested/z", S_IFDIR | 0555}};
  for (const auto& c : cases) {
    struct stat st = lstatOf(d / "root" + c.rel);
    EXPECT_EQ(st.st_mode, c.mode) << c.rel;
    EXPECT_EQ(st.st_mtim.tv_sec, 0) << c.rel;
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << c.rel;
    // lstat reads no contents, so looking at the access time does not disturb it.
    EXPECT_EQ(st.st_atim.tv_sec, 0) << c.rel;
  }
  struct stat link = lstatOf(d / "root/abs");
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_NE(link.st_mtim.tv_sec, 0);  // links keep their own times
}

// The original has assorted modes and current times, the copy the writer's fixed ones. Equal
// encodings show that of the modes just the owner-execute bit counts, and that times do not count
// at all.
TEST_F(SourceTreeWrite, ReadWriteReadGivesTheSameBytesAndSourceId) {
  TempDir d;
  ::mkdir((d / "orig").c_str(), 0750);
  ::mkdir((d / "orig/src").c_str(), 0700);
  // 0664 and 0600 lack the owner-execute bit and are read as Data, 0750 as Executable; the copies
  // get 0444 and 0555, which are read the same way.
  writeFile(d / "orig/src/main.c", "int main(){}\n", 0664);
  writeFile(d / "orig/run.sh", "#!/bin/sh\n", 0750);
  // Longer than the writer's 65536-byte buffer, so this file takes more than one write.
  writeFile(d / "orig/big", std::string(70001, 'q'), 0600);
  ASSERT_EQ(::symlink("src/main.c", (d / "orig/link").c_str()), 0);
  std::string first = encodeSourceTree([&](SourceTreeSink& s) { readSourceTree(d / "orig", s); });

  SourceTreeWriter w = sourceTreeWriter(d / "copy");
  readSourceTree(d / "orig", w);  // disk to disk in one walk
  ASSERT_TRUE(w.finished());
  std::string second = encodeSourceTree([&](SourceTreeSink& s) { readSourceTree(d / "copy", s); });
  EXPECT_EQ(toHex(second), toHex(first));
  // The id computed from the copy must equal the hash of the original's encoding, which ties both
  // trees to one identity.
  EXPECT_EQ(sourceIdOf([&](SourceTreeSink& s) { readSourceTree(d / "copy", s); }).digest,
            sha256Of(first));
}

TEST_F(SourceTreeWrite, RootMayBeASingleFileOrLink) {
  TempDir d;
  write(dataFile("solo", SourcePerm::Executable), d / "f");
  EXPECT_EQ(readFile(d / "f"), "solo");
  EXPECT_EQ(lstatOf(d / "f").st_mode, S_IFREG | 0555);
  // The link's target is the file written just before, yet reading the root back must give the
  // link itself.
  write(linkTo("f"), d / "l");
  EXPECT_TRUE(readBack(d / "l") == linkTo("f"));
  write(dirOf({}), d / "dir/");  // a trailing slash names the same root
  EXPECT_EQ(lstatOf(d / "dir").st_mode, S_IFDIR | 0555);
}

// Tries three kinds of tree on four kinds of occupied root, twelve pairs in all, and each must
// fail at the first event that creates the root.
TEST_F(SourceTreeWrite, AnExistingRootOfAnyKindIsNeverWrittenThrough) {
  TempDir d, outside;
  ::mkdir((d / "dir").c_str(), 0755);
  writeFile(d / "file", "keep");
  ASSERT_EQ(::symlink(outside.path().c_str(), (d / "link-to-dir").c_str()), 0);
  // The hardest case: an open with O_CREAT but without O_EXCL would follow this link and create
  // the missing file outside.
  ASSERT_EQ(::symlink((outside / "new").c_str(), (d / "link-to-missing").c_str()), 0);
  const SourceTree trees[] = {dirOf({{"x", dataFile("x")}}), dataFile("x"), linkTo("x")};
  for (const char* root : {"dir", "file", "link-to-dir", "link-to-missing"}) {
    for (const auto& t : trees) {
      SourceTreeWriter w = sourceTreeWriter(d / root);
      // The text is the system's message for EEXIST, so the refusal comes from the creating call
      // itself and not from an earlier look at the path.
      EXPECT_NE(ioError([&] { traverseSourceTree(t, w); }).find("File exists"), std::string::npos) << root;
    }
  }
  EXPECT_EQ(readFile(d / "file"), "keep");
  EXPECT_FALSE(exists(outside / "new"));
  EXPECT_FALSE(exists(outside / "x"));
}

TEST_F(SourceTreeWrite, BadEntryNamesAreRefusedBeforeAnythingIsCreated) {
  // The last name is given with its length, since a plain literal would end at the zero byte and
  // become the valid name "a".
  const std::string bad[] = {"", ".", "..", "../escape", "a/b", "/abs", std::string("a\0b", 3)};
  for (const auto& name : bad) {
    TempDir d;
    SourceTreeWriter w = sourceTreeWriter(d / "root");
    w.beginDir(2);
    // A valid entry goes first, so that the listing below can tell "nothing was added" from
    // "nothing was written at all".
    w.entryName(Bytes::copy("ok"));
    w.symLink(Bytes::copy("t"));
    std::string err = ioError([&] { w.entryName(Bytes::copy(name)); });
    // rfind with position 0 matches at the start alone, so this asks whether the message begins
    // with the operation, the directory and the reason.
    EXPECT_EQ(err.rfind("writeSourceTree: " + (d / "root") + ": refused entry name", 0), 0u) << toHex(name);
    // Were the name used, these would land beside or above the root.
    EXPECT_FALSE(exists(d / "escape"));
    EXPECT_FALSE(exists(d / "a"));
    std::vector<std::string> inRoot;
    for (const auto& e : std::filesystem::directory_iterator(d / "root")) inRoot.push_back(e.path().filename());
    EXPECT_EQ(inRoot, std::vector<std::string>{"ok"}) << toHex(name);
  }
  TempDir d;
  // The last component of the root obeys the same rule as entry names: "..", taken relative to its
  // parent, would name a directory above it.
  for (const char* root : {"..", "."}) {
    SourceTreeWriter w = sourceTreeWriter(d / root);
    EXPECT_NE(ioError([&] { w.beginDir(0); }).find("refused root name"), std::string::npos);
  }
}

// Each case uses one name twice within a directory, and the second creation must fail with EEXIST
// whatever the first one was. The events are sent by hand because dirOf would keep just one of the
// two entries.
TEST_F(SourceTreeWrite, ALinkPlantedByTheTreeCannotRedirectALaterEntry) {
  TempDir outside;
  struct Case {
    const char* what;
    std::function<void(SourceTreeSink&)> events;
  };
  const std::string out = outside.path();
  const Case cases[] = {
      {"file after a link of the same name to a file outside",
       [&](SourceTreeSink& s) {
         s.beginDir(2);
         s.entryName(Bytes::copy("x"));
         // If the writer followed this link, the five bytes sent below would land in a file
         // outside the root.
         s.symLink(Bytes::copy(out + "/victim"));
         s.entryName(Bytes::copy("x"));
         s.beginFile(SourcePerm::Data, 5);
         s.fileChunk(Bytes::copy("owned"));
         s.endFile();
         s.endDir();
       }},
      {"directory after a link of the same name to a directory outside",
       [&](SourceTreeSink& s) {
         s.beginDir(2);
         s.entryName(Bytes::copy("d"));
         s.symLink(Bytes::copy(out));
         s.entryName(Bytes::copy("d"));
         s.beginDir(1);
         // Not reached when the writer behaves: the second "d" already fails at mkdirat. Followed
         // through the link, this entry would appear in the outside directory.
         s.entryName(Bytes::copy("victim"));
         s.beginFile(SourcePerm::Data, std::nullopt);
         s.endFile();
         s.endDir();
         s.endDir();
       }},
      {"link after a link of the same name",
       [&](SourceTreeSink& s) {
         s.beginDir(2);
         s.entryName(Bytes::copy("d"));
         s.symLink(Bytes::copy(out));
         s.entryName(Bytes::copy("d"));
         s.symLink(Bytes::copy("other"));
         s.endDir();
       }},
      {"file after a file of the same name",
       [&](SourceTreeSink& s) {
         s.beginDir(2);
         s.entryName(Bytes::copy("f"));
         s.beginFile(SourcePerm::Data, std::nullopt);
         s.fileChunk(Bytes::copy("first"));
         s.endFile();
         s.entryName(Bytes::copy("f"));
         s.beginFile(SourcePerm::Data, std::nullopt);
         s.fileChunk(Bytes::copy("second"));
         s.endFile();
         s.endDir();
       }},
  };
  for (const auto& c : cases) {
    TempDir d;
    SourceTreeWriter w = sourceTreeWriter(d / "root");
    EXPECT_NE(ioError([&] { c.events(w); }).find("File exists"), std::string::npos) << c.what;
    EXPECT_FALSE(exists(outside / "victim")) << c.what;
    // Just the last case creates "f"; its first contents must survive the failed second creation.
    if (exists(d / "root/f")) {
      EXPECT_EQ(readFile(d / "root/f"), "first");
    }
  }
}

TEST_F(SourceTreeWrite, ALinkTargetHoldingAZeroByteIsRefused) {
  TempDir d;
  SourceTreeWriter w = sourceTreeWriter(d / "l");
  // The root is the link itself here, so the refusal has to come before symlinkat for the path to
  // stay free.
  EXPECT_NE(ioError([&] { w.symLink(Bytes::copy(std::string("a\0b", 3))); }).find("refused link target"),
            std::string::npos);
  EXPECT_FALSE(exists(d / "l"));
}

TEST_F(SourceTreeWrite, InnerDirectoriesAreSealedBeforeLaterEntriesAndFailuresLeaveTheWayWritable) {
  TempDir d;
  SourceTreeWriter w = sourceTreeWriter(d / "root");
  w.beginDir(3);
  w.entryName(Bytes::copy("done"));
  w.beginDir(1);
  w.entryName(Bytes::copy("f"));
  w.beginFile(SourcePerm::Data, 1);
  w.fileChunk(Bytes::copy("1"));
  w.endFile();
  w.endDir();
  // "done" is sealed as soon as its own endDir arrives, while the root, still waiting for entries,
  // keeps its write bits.
  EXPECT_EQ(lstatOf(d / "root/done").st_mode, S_IFDIR | 0555);
  EXPECT_EQ(lstatOf(d / "root").st_mode, S_IFDIR | 0755);
  w.entryName(Bytes::copy("open"));
  w.beginDir(1);
  // The refused name ends the walk with two directories open, the root and "open"; neither may be
  // sealed or reported as finished.
  EXPECT_THROW(w.entryName(Bytes::copy("..")), SourceIOError);
  EXPECT_FALSE(w.finished());
  EXPECT_EQ(lstatOf(d / "root/open").st_mode, S_IFDIR | 0755);
  // What was completed before the failure keeps its final mode and time, as nothing is undone.
  EXPECT_EQ(lstatOf(d / "root/done/f").st_mode, S_IFREG | 0444);
  EXPECT_EQ(lstatOf(d / "root/done/f").st_mtim.tv_sec, 0);
}

// Covers the three ways through fileChunk: empty pieces are skipped, "a" and "c" are buffered, and
// the 200000 bytes go straight to the file. "a" has to be flushed ahead of the big piece, or the
// order checked at the end would be wrong.
TEST_F(SourceTreeWrite, EmptyPiecesWriteNothingAndBigPiecesPassWhole) {
  TempDir d;
  SourceTreeWriter w = sourceTreeWriter(d / "f");
  w.beginFile(SourcePerm::Data, std::nullopt);
  std::string big(200000, 'b');
  w.fileChunk(Bytes());
  w.fileChunk(Bytes::copy("a"));
  w.fileChunk(Bytes::copy(big));
  w.fileChunk(Bytes());
  w.fileChunk(Bytes::copy("c"));
  w.endFile();
  EXPECT_EQ(readFile(d / "f"), "a" + big + "c");
}

TEST_F(SourceTreeWrite, DescriptorsAreClosedWhenAWriteIsAbandoned) {
  TempDir d;
  const int before = openDescriptors();
  {
    // The inner scope destroys the writer in the middle of a file, with two directories and the
    // file open.
    SourceTreeWriter w = sourceTreeWriter(d / "root");
    w.beginDir(1);
    w.entryName(Bytes::copy("a"));
    w.beginDir(1);
    w.entryName(Bytes::copy("f"));
    w.beginFile(SourcePerm::Data, std::nullopt);
    w.fileChunk(Bytes::copy("partial"));
    EXPECT_GT(openDescriptors(), before);
  }
  EXPECT_EQ(openDescriptors(), before);
  // The abandoned file is no longer held: it can be read.
  RecordingSink s;
  // Reading would fail if the writer's claim on the file, taken in beginFile, outlived it.
  readSourceTree(d / "root/a/f", s);
}

// The events of a chain of `depth` directories: each below the top named "d", each holding a
// file "z" (written after its "d") with "z" and its level (the top is level 1). `atDeepest` runs
// once the deepest file is written.
void chainEvents(SourceTreeSink& s, std::size_t depth, const std::function<void()>& atDeepest) {
  // For depth 3 this sends dir 2, name d, dir 2, name d, dir 1; the loop below then writes z3, z2
  // and z1, closing one directory after each. The deepest directory announces one entry because it
  // has no "d".
  for (std::size_t level = 1; level <= depth; ++level) {
    s.beginDir(level < depth ? 2 : 1);
    if (level < depth) s.entryName(Bytes::copy("d"));
  }
  // Counting down to 1 on an unsigned type is fine because the loop stops at 0 and does not go
  // below it; a depth of 0 sends no events.
  for (std::size_t level = depth; level >= 1; --level) {
    s.entryName(Bytes::copy("z"));
    const std::string content = std::string("z").append(std::to_string(level));
    s.beginFile(SourcePerm::Data, static_cast<std::int64_t>(content.size()));
    s.fileChunk(Bytes::copy(content));
    s.endFile();
    // Runs before the deepest endDir, while the whole chain is still unsealed, so a change made
    // here meets the writer on its way back up.
    if (level == depth) atDeepest();
    s.endDir();
  }
}

// A sink that passes every event on and notes the most descriptors open at any event.
struct CountingSink : SourceTreeSink {
  // Held by reference, so the wrapped sink must outlive this one.
  SourceTreeSink& inner;
  int most = 0;
  explicit CountingSink(SourceTreeSink& i) : inner(i) {}
  // Taken after the inner sink has handled the event, so descriptors it keeps are counted, but not
  // those it opens and closes within the event. Names and chunks are not counted, as the writer
  // opens nothing for them.
  void count() { most = std::max(most, openDescriptors()); }
  void beginDir(std::int64_t n) override { inner.beginDir(n); count(); }
  void entryName(const Bytes& b) override { inner.entryName(b); }
  void endDir() override { inner.endDir(); count(); }
  void beginFile(SourcePerm p, std::optional<std::int64_t> l) override { inner.beginFile(p, l); count(); }
  void fileChunk(const Bytes& b) override { inner.fileChunk(b); }
  void endFile() override { inner.endFile(); count(); }
  void symLink(const Bytes& t) override { inner.symLink(t); count(); }
};

TEST_F(SourceTreeWrite, ADeepTreeIsWrittenWithinAFixedDescriptorBudget) {
  // Far deeper than any tree the decoder passes on: the budget does not depend on the depth.
  const std::size_t depth = 1000;
  TempDir d;
  const int before = openDescriptors();
  SourceTreeWriter w = sourceTreeWriter(d / "root");
  CountingSink s(w);
  chainEvents(s, depth, [] {});
  EXPECT_TRUE(w.finished());
  // The directories held open, and the file being written.
  EXPECT_LE(s.most - before, static_cast<int>(kHeldDirectories) + 1);
  // The writer still exists here, so the finished walk itself, and not the destructor, must have
  // closed everything.
  EXPECT_EQ(openDescriptors(), before);

  // Every level is complete and sealed, walked down through descriptors (the path grows long).
  int fd = ::open((d / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Holds one directory at a time: the next is opened relative to the current one, which is then
  // closed. At the last level next is -1 and the walk ends.
  for (std::size_t level = 1; level <= depth; ++level) {
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0555) << level;
    EXPECT_EQ(st.st_mtim.tv_sec, 0) << level;
    int z = ::openat(fd, "z", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(z, 0) << level;
    char buf[16];
    ssize_t n = ::read(z, buf, sizeof buf);
    ::close(z);
    // The file carries its level number, so a file written into the wrong directory on the way
    // back up would show.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), std::string("z").append(std::to_string(level)));
    int next = level < depth ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
    if (level < depth) {
      ASSERT_GE(fd, 0) << level;
    }
  }
}

TEST_F(SourceTreeWrite, ADirectoryMovedAwayBelowADeepWriteIsNeverFollowed) {
  // Deeper than the directories that stay open, so the writer opens the moved directory's parent
  // again on its way back up. The moved directory is replaced by a link to the outside.
  const std::size_t depth = 3 * kHeldDirectories, movedLevel = 4;
  TempDir d, outside;
  // The directory at level 4; its parent, level 3, is the one the writer must open again when it
  // climbs.
  const std::string victim = chainPath(d / "root", movedLevel);
  SourceTreeWriter w = sourceTreeWriter(d / "root");
  const std::string err = ioError([&] {
    chainEvents(w, depth, [&] {
      // After the rename, ".." of the moved directory is the temporary directory and no longer
      // level 3. The writer finishes level 4 through its descriptor, opens "..", finds another
      // directory than the one it created and stops.
      ASSERT_EQ(::rename(victim.c_str(), (d / "moved").c_str()), 0);
      ASSERT_EQ(::symlink(outside.path().c_str(), victim.c_str()), 0);
    });
  });
  // The path reported is the parent that could not be found again, not the directory that was
  // moved.
  EXPECT_EQ(err, "openDirectory: " + chainPath(d / "root", movedLevel - 1) +
                     ": directory changed while writing");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // The moved directory got its own file, sealed, where it now is; its parent got nothing more.
  EXPECT_EQ(readFile(d / "moved/z"), "z" + std::to_string(movedLevel));
  EXPECT_EQ(lstatOf(d / "moved").st_mode, S_IFDIR | 0555);
  // Level 3 would have received its own "z" next, so its absence shows that the walk ended at the
  // failed climb.
  EXPECT_FALSE(exists(chainPath(d / "root", movedLevel - 1) + "/z"));
}

TEST_F(SourceTreeWrite, EventsOutOfOrderAreLogicErrors) {
  TempDir d;
  SourceTreeWriter w = sourceTreeWriter(d / "root");
  EXPECT_THROW(w.entryName(Bytes::copy("a")), std::logic_error);
  w.beginDir(1);
  // The event is rejected before anything is created or changed, so the writer stays usable and
  // the endDir below succeeds, even though the one announced entry never came.
  EXPECT_THROW(w.beginDir(0), std::logic_error);  // no name given for the entry
  w.endDir();
  EXPECT_TRUE(w.finished());
  // One writer takes one tree: once the root directory has ended, any further node is refused.
  EXPECT_THROW(w.symLink(Bytes::copy("x")), std::logic_error);
}

TEST_F(SourceTreeWrite, TextRootIsItsUtf8Bytes) {
  TempDir d;
  // The two escaped bytes are the UTF-8 form of a single non-ASCII letter; the file must be found
  // under exactly those bytes.
  SourceTreeWriter w = sourceTreeWriterAt(d / "r\xc3\xa9");
  traverseSourceTree(dataFile("x"), w);
  EXPECT_EQ(readFile(d / "r\xc3\xa9"), "x");
}

}  // namespace
}  // namespace zarn::vorl
