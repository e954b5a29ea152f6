#include "src/Data/VORL/SourceTreeRead.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sched.h>
#include <sys/un.h>

#include <thread>

#include "codec/GetT.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"
#include "src/Data/VORL/SourceTreeDirs.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"
#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Data/VORL/SourceTreeWrite.hpp"

namespace zarn::vorl {
namespace {

using namespace zarn::vorl::testing;
using Events = std::vector<std::string>;

Events readEvents(const std::string& path) {
  RecordingSink s;
  readSourceTree(path, s);
  return s.events;
}

std::string readEncoded(const std::string& path) {
  return encodeSourceTree([&](SourceTreeSink& s) { readSourceTree(path, s); });
}

// The message of the SourceIOError that `f` throws ("" when it throws none).
template <class F>
std::string ioError(F&& f) {
  try {
    f();
  } catch (const SourceIOError& e) {
    return e.what();
  }
  return "";
}

TEST(SourceTreeRead, WorkedExampleFromDisk) {
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  writeFile(d / "t/a", "hi");
  ASSERT_EQ(::symlink("a", (d / "t/l").c_str()), 0);
  std::string enc = readEncoded(d / "t");
  EXPECT_EQ(toHex(enc), "c6 a2 41 61 c7 82 f4 42 68 69 41 6c c8 41 61");
  SourceID id = sourceIdOf([&](SourceTreeSink& s) { readSourceTree(d / "t", s); });
  EXPECT_EQ(id.digest, sha256Of(enc));
}

TEST(SourceTreeRead, ListsEntriesInByteOrderWithoutDotAndDotDot) {
  TempDir d;
  // Created in an order unrelated to the byte order, so the listing order cannot help.
  for (const char* n : {"b", "\xc3\xa9", "...", "Z", ".. ", "aa", "a", ".x"})
    writeFile(d / n, "");
  Events ev = readEvents(d.path());
  Events names;
  for (const auto& e : ev)
    if (e.rfind("name ", 0) == 0) names.push_back(e.substr(5));
  EXPECT_EQ(ev.front(), "dir 8");
  EXPECT_EQ(names, (Events{".. ", "...", ".x", "Z", "a", "aa", "b", "\xc3\xa9"}));
}

// Names that agree on their first bytes, shorter and longer than 8 bytes, differing only by a
// byte past the eighth, or only by their length, or by a byte above 0x7f: every name is its own
// entry, in unsigned-byte order, with its own contents.
TEST(SourceTreeRead, NamesSharingALongPrefixAreOrderedByEveryByte) {
  const std::string l(200, 'q');
  std::vector<std::string> names = {
      "abcdefg", "abcdefgh", "abcdefghi", "abcdefgh\x7f", "abcdefgh\x80", "abcdefghij",
      "abcdefgha", "abcdefgG", "abcdefg\xff", "\xff", "\xff\xff\xff\xff\xff\xff\xff\xff",
      "\xff\xff\xff\xff\xff\xff\xff\xff\x01", "\x01", "a", "ab", l, l + "a", l + "b", l.substr(1) + "r",
      l + "\xc3\xa9", "f1", "f10", "f100000000", "f100000001", "f10000000"};
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  for (const auto& n : names) writeFile(d / ("t/" + n), "of " + n);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  RecordingSink s;
  readSourceTree(d / "t", s);
  Events want{"dir " + std::to_string(names.size())};
  std::string contents;
  for (const auto& n : names) {
    for (const char* e : {"name ", "file D ", "chunk ", "end-file"}) want.push_back(e);
    want[want.size() - 4] += n;
    want[want.size() - 3] += std::to_string(n.size() + 3);
    want[want.size() - 2] += std::to_string(n.size() + 3);
    contents += "of " + n;
  }
  want.push_back("end-dir");
  EXPECT_EQ(s.events, want);
  EXPECT_EQ(s.contents, contents);
}

TEST(SourceTreeRead, SameTreeGivesSameBytesWhateverTheCreationOrder) {
  TempDir d;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back(std::string("f").append(std::to_string(i * 7919 % 1000)));
  ::mkdir((d / "one").c_str(), 0755);
  ::mkdir((d / "two").c_str(), 0755);
  for (const auto& n : names) writeFile(d / ("one/" + n), n);
  for (auto it = names.rbegin(); it != names.rend(); ++it) writeFile(d / ("two/" + *it), *it);
  EXPECT_EQ(readEncoded(d / "one"), readEncoded(d / "two"));
}

TEST(SourceTreeRead, EmptyDirectory) {
  TempDir d;
  EXPECT_EQ(readEvents(d.path()), (Events{"dir 0", "end-dir"}));
}

TEST(SourceTreeRead, PermissionComesFromTheOwnerExecuteBitAlone) {
  struct Case {
    mode_t mode;
    const char* event;
  };
  const Case cases[] = {{0744, "file E 1"}, {0700, "file E 1"}, {0100, "file E 1"},
                        {0644, "file D 1"}, {0655, "file D 1"}, {0611, "file D 1"}};
  TempDir d;
  for (const auto& c : cases) {
    writeFile(d / "f", "x", c.mode);
    ::chmod((d / "f").c_str(), c.mode);
    EXPECT_EQ(readEvents(d / "f").front(), c.event) << std::oct << c.mode;
    ::unlink((d / "f").c_str());
  }
}

TEST(SourceTreeRead, ContentsArriveInPiecesOfTheChunkSize) {
  struct Case {
    std::size_t size;
    Events pieces;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"chunk 1"}},
      {32752, {"chunk 32752"}},
      {32753, {"chunk 32752", "chunk 1"}},
      {100000, {"chunk 32752", "chunk 32752", "chunk 32752", "chunk 1744"}},
  };
  TempDir d;
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 31 + 7);
    writeFile(d / "f", data);
    RecordingSink s;
    readSourceTree(d / "f", s);
    Events want{"file D " + std::to_string(c.size)};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    want.push_back("end-file");
    EXPECT_EQ(s.events, want) << c.size;
    EXPECT_EQ(s.contents, data) << c.size;
  }
}

TEST(SourceTreeRead, LinksAreReadAsLinksAndNeverFollowed) {
  TempDir d;
  ::mkdir((d / "real").c_str(), 0755);
  writeFile(d / "real/f", "x");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {{"to-dir", "real"},
                        {"dangling", "no/such/file"},
                        {"absolute", "/etc/passwd"},
                        {"self", "."},
                        {"ancestor", ".."},
                        {"not-utf8", "\xff\xfe\x80"}};
  for (const auto& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), (d / c.name).c_str()), 0);
    EXPECT_EQ(readEvents(d / c.name), (Events{"link " + c.target})) << c.name;
  }
  // Inside a directory too: a link to the directory itself does not make the walk loop.
  Events all = readEvents(d.path());
  EXPECT_EQ(std::count(all.begin(), all.end(), "dir 1"), 1);  // only "real" is entered
}

TEST(SourceTreeRead, ChildPathsJoinWithASlashAndNamesStayBare) {
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  writeFile(d / "t/a", "1");
  EXPECT_EQ(readEvents(d / "t/"), (Events{"dir 1", "name a", "file D 1", "chunk 1", "end-file", "end-dir"}));
}

TEST(SourceTreeRead, FailuresNameTheOperationAndPathAndLeaveTheSinkUntouched) {
  TempDir d;
  RecordingSink s;
  std::string missing = d / "missing";
  EXPECT_EQ(ioError([&] { readSourceTree(missing, s); }),
            "getSymbolicLinkStatus: " + missing + ": No such file or directory");
  std::string withNul("a\0b", 3);
  try {
    readSourceTree(withNul, s);
    FAIL();
  } catch (const SourceIOError& err) {
    EXPECT_EQ(err.errorCode(), EINVAL);
  }
  EXPECT_TRUE(s.events.empty());
}

TEST(SourceTreeRead, SpecialFilesAreRefusedWithoutBeingOpened) {
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  writeFile(d / "t/a", "1");
  // A FIFO without a writer would block an open for ever: the test would hang if it were opened.
  ASSERT_EQ(::mkfifo((d / "t/fifo").c_str(), 0644), 0);
  std::string want = "readSourceTree: " + (d / "t/fifo") + ": not a regular file, directory or symbolic link";
  EXPECT_EQ(ioError([&] { readEvents(d / "t"); }), want);

  TempDir e;
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = e / "sock";
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  EXPECT_NE(ioError([&] { readEvents(sp); }).find("not a regular file"), std::string::npos);

  // A character device (possible when the tests run as root).
  if (::mknod((e / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    EXPECT_NE(ioError([&] { readEvents(e / "null"); }).find("not a regular file"), std::string::npos);
  }
}

TEST(SourceTreeRead, AFileThatGrowsOrShrinksWhileReadIsAnError) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"grows", [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       }},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 40000), 0); }},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string p = d / "f";
    writeFile(p, std::string(2 * contentsChunkSize, 'a'));
    RecordingSink s;
    s.onChunk = [&](int i) {
      if (i == 0) c.change(p);
    };
    EXPECT_EQ(ioError([&] { readSourceTree(p, s); }), "readFile: " + p + ": file changed while reading")
        << c.what;
    // Nothing past the announced length reached the sink, and the file was not finished.
    EXPECT_LE(s.contents.size(), 2 * contentsChunkSize) << c.what;
    EXPECT_NE(s.events.back(), "end-file") << c.what;
  }
}

TEST(SourceTreeRead, AGrownFileNeverYieldsAStoredEncodingThatDisagreesWithItsHeader) {
  // The encoder sees the error before it sees any extra byte: what it wrote so far is a prefix
  // of a valid encoding of the announced length.
  TempDir d;
  std::string p = d / "f";
  writeFile(p, std::string(100, 'a'));
  std::string out;
  SourceTreeEncoder enc([&](const Bytes& b) {
    out.append(b.view());
    if (out.size() > 4 + 100) ADD_FAILURE() << "more bytes than announced";
  });
  struct Growing : SourceTreeSink {
    SourceTreeSink& inner;
    std::string path;
    Growing(SourceTreeSink& i, std::string p) : inner(i), path(std::move(p)) {}
    void beginDir(std::int64_t n) override { inner.beginDir(n); }
    void entryName(const Bytes& b) override { inner.entryName(b); }
    void endDir() override { inner.endDir(); }
    void beginFile(SourcePerm pm, std::optional<std::int64_t> l) override {
      inner.beginFile(pm, l);
      writeFile(path, std::string(200, 'b'));  // grows before the first read
    }
    void fileChunk(const Bytes& b) override { inner.fileChunk(b); }
    void endFile() override { inner.endFile(); }
    void symLink(const Bytes& t) override { inner.symLink(t); }
  } g(enc, p);
  EXPECT_NE(ioError([&] { readSourceTree(p, g); }).find("file changed while reading"), std::string::npos);
}

TEST(SourceTreeRead, DescriptorsAreClosedOnEveryPath) {
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  ::mkdir((d / "t/sub").c_str(), 0755);
  writeFile(d / "t/sub/big", std::string(3 * contentsChunkSize, 'z'));
  writeFile(d / "t/x", "x");
  const int before = openDescriptors();
  struct Case {
    const char* what;
    std::function<void(RecordingSink&)> arm;
  };
  struct Boom {};
  const Case cases[] = {
      {"completes", [](RecordingSink&) {}},
      {"chunk throws", [](RecordingSink& s) { s.onChunk = [](int i) { if (i == 1) throw Boom{}; }; }},
  };
  for (const auto& c : cases) {
    RecordingSink s;
    c.arm(s);
    try {
      readSourceTree(d / "t", s);
    } catch (const Boom&) {
    }
    EXPECT_EQ(openDescriptors(), before) << c.what;
  }
  // A sink that throws at the start of a file or a directory.
  struct ThrowAt : RecordingSink {
    bool atFile;
    explicit ThrowAt(bool f) : atFile(f) {}
    void beginFile(SourcePerm, std::optional<std::int64_t>) override { if (atFile) throw Boom{}; }
    void beginDir(std::int64_t n) override {
      if (!atFile && n == 1) throw Boom{};
      RecordingSink::beginDir(n);
    }
  };
  for (bool atFile : {true, false}) {
    ThrowAt s(atFile);
    EXPECT_THROW(readSourceTree(d / "t", s), Boom);
    EXPECT_EQ(openDescriptors(), before) << atFile;
  }
  // Refusals: a FIFO and a file that changes.
  ASSERT_EQ(::mkfifo((d / "t/zfifo").c_str(), 0644), 0);
  EXPECT_THROW(readEvents(d / "t"), SourceIOError);
  EXPECT_EQ(openDescriptors(), before);
}

// `depth` directories nested below `top` (which is the first of them), each named "d" below the
// top and holding a file "z" with `content` followed by its level (the top is level 1).
void makeChain(const std::string& top, std::size_t depth, const std::string& content) {
  std::string p = top;
  for (std::size_t level = 1; level <= depth; ++level) {
    if (level > 1) p += "/d";
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    writeFile(p + "/z", content + std::to_string(level));
  }
}

// A sink that runs `swap` once, at the event named by `when`, and records everything else.
struct SwappingSink : RecordingSink {
  std::function<bool(const std::string&)> when;
  std::function<void()> swap;
  bool swapped = false;
  void check() {
    if (!swapped && when(events.back())) {
      swapped = true;
      swap();
    }
  }
  void beginDir(std::int64_t n) override {
    RecordingSink::beginDir(n);
    check();
  }
  void beginFile(SourcePerm p, std::optional<std::int64_t> len) override {
    RecordingSink::beginFile(p, len);
    check();
  }
};

void swapForLink(const std::string& victim, const std::string& movedTo, const std::string& target) {
  ASSERT_EQ(::rename(victim.c_str(), movedTo.c_str()), 0) << victim;
  ASSERT_EQ(::symlink(target.c_str(), victim.c_str()), 0) << victim;
}

TEST(SourceTreeRead, ADirectorySwappedWhileItIsReadNeverLeadsTheWalkElsewhere) {
  // Inside the tree: t/a, t/sub/f, t/z. Outside it, files of the same names hold a secret.
  struct Case {
    const char* what;
    int atDir;  // the swap happens right after the listing of the n-th directory (1: t, 2: sub)
    bool forLink;  // swapped for a link to the outside, else for a directory holding the secret
  };
  const Case cases[] = {{"top swapped for a link", 1, true},
                        {"inner directory swapped for a link", 2, true},
                        {"inner directory swapped for another directory", 2, false}};
  for (const auto& c : cases) {
    TempDir d, outside;
    for (const char* n : {"a", "f", "z"}) writeFile(outside / n, "SECRET");
    ::mkdir((d / "t").c_str(), 0755);
    ::mkdir((d / "t/sub").c_str(), 0755);
    writeFile(d / "t/a", "A");
    writeFile(d / "t/sub/f", "F");
    writeFile(d / "t/z", "Z");
    const Events unswapped = readEvents(d / "t");
    const std::string victim = c.atDir == 1 ? d / "t" : d / "t/sub";

    SwappingSink s;
    int dirs = 0;
    s.when = [&](const std::string& e) { return e.rfind("dir ", 0) == 0 && ++dirs == c.atDir; };
    s.swap = [&] {
      if (c.forLink) {
        swapForLink(victim, d / "moved", outside.path());
      } else {
        ASSERT_EQ(::rename(victim.c_str(), (d / "moved").c_str()), 0);
        ::mkdir(victim.c_str(), 0755);
        for (const char* n : {"a", "f", "z"}) writeFile(victim + "/" + n, "SECRET");
      }
    };
    readSourceTree(d / "t", s);
    EXPECT_TRUE(s.swapped) << c.what;
    // The walk went on in the directories it had listed, wherever they now are.
    EXPECT_EQ(s.events, unswapped) << c.what;
    EXPECT_EQ(s.contents, "AFZ") << c.what;
  }
}

// A file is opened by what its directory's listing said of it, without its status taken first;
// an entry that is no longer that file when it is reached (replaced after the listing) is read
// as what it is then, exactly as an entry seen only then: a link as a link, never followed; a
// FIFO refused without blocking; a missing entry named in the error.
TEST(SourceTreeRead, AFileReplacedAfterItsListingIsReadAsWhatItIsThen) {
  struct Case {
    const char* what;
    std::function<void(const std::string& victim, const TempDir& d)> replace;
    Events events;  // when the walk completes
    std::string error;  // else its message, with "<victim>" for the path
  };
  const Case cases[] = {
      {"by a link", [](const std::string& v, const TempDir& d) { swapForLink(v, d / "moved", d / "outside"); },
       {"dir 2", "name a", "link ", "name b", "file D 1", "chunk 1", "end-file", "end-dir"}, ""},
      {"by another file", [](const std::string& v, const TempDir& d) {
         ASSERT_EQ(::rename(v.c_str(), (d / "moved").c_str()), 0);
         writeFile(v, "other");
       },
       {"dir 2", "name a", "file D 5", "chunk 5", "end-file", "name b", "file D 1", "chunk 1", "end-file", "end-dir"},
       ""},
      {"by a directory", [](const std::string& v, const TempDir&) {
         ASSERT_EQ(::unlink(v.c_str()), 0);
         ASSERT_EQ(::mkdir(v.c_str(), 0755), 0);
       },
       {"dir 2", "name a", "dir 0", "end-dir", "name b", "file D 1", "chunk 1", "end-file", "end-dir"}, ""},
      {"by a FIFO", [](const std::string& v, const TempDir&) {
         ASSERT_EQ(::unlink(v.c_str()), 0);
         ASSERT_EQ(::mkfifo(v.c_str(), 0644), 0);
       },
       {}, "readSourceTree: <victim>: not a regular file, directory or symbolic link"},
      {"by nothing", [](const std::string& v, const TempDir&) { ASSERT_EQ(::unlink(v.c_str()), 0); },
       {}, "getSymbolicLinkStatus: <victim>: No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir d;
    writeFile(d / "outside", "SECRET");
    ::mkdir((d / "t").c_str(), 0755);
    writeFile(d / "t/a", "A");
    writeFile(d / "t/b", "B");
    const std::string victim = d / "t/a";
    SwappingSink s;
    s.when = [](const std::string& e) { return e.rfind("dir ", 0) == 0; };
    s.swap = [&] { c.replace(victim, d); };
    std::string error = ioError([&] { readSourceTree(d / "t", s); });
    EXPECT_TRUE(s.swapped) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.what;
      Events want = c.events;
      if (want[2] == "link ") want[2] += d / "outside";
      EXPECT_EQ(s.events, want) << c.what;
      EXPECT_EQ(s.contents.find("SECRET"), std::string::npos) << c.what;
    } else {
      std::string want = c.error;
      want.replace(want.find("<victim>"), 8, victim);
      EXPECT_EQ(error, want) << c.what;
    }
  }
}

TEST(SourceTreeRead, ADirectoryMovedAwayBelowADeepWalkIsNeverFollowed) {
  // Deeper than the directories that stay open, so the walk has to open the moved directory's
  // parent again on its way back up. The moved directory is replaced by a link to a copy of its
  // chain that holds a secret in every file.
  const std::size_t depth = 3 * kHeldDirectories, movedLevel = 4;
  TempDir d, outside;
  makeChain(d / "t", depth, "z");
  makeChain(outside / "c", depth - movedLevel + 1, "SECRET");
  const std::string victim = chainPath(d / "t", movedLevel);
  SwappingSink s;
  s.when = [](const std::string& e) { return e.rfind("file ", 0) == 0; };  // the deepest file
  s.swap = [&] { swapForLink(victim, d / "moved", outside / "c"); };
  const int before = openDescriptors();
  int most = 0;
  s.onChunk = [&](int) { most = std::max(most, openDescriptors()); };

  EXPECT_EQ(ioError([&] { readSourceTree(d / "t", s); }),
            "openDirStream: " + chainPath(d / "t", movedLevel - 1) + ": directory changed while reading");
  EXPECT_EQ(s.contents.find("SECRET"), std::string::npos);
  // Every file of the moved directory and below was read from the directories first listed.
  std::string want;
  for (std::size_t level = depth; level >= movedLevel; --level) want.append("z").append(std::to_string(level));
  EXPECT_EQ(s.contents, want);
  EXPECT_LE(most - before, static_cast<int>(kHeldDirectories) + 1);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(SourceTreeRead, ATreeDeeperThanTheDecoderAcceptsIsRefusedWhileRead) {
  // The deepest tree read is decoded back; one level deeper is refused by the reader, naming
  // the first node too deep, and its encoding is refused by the decoder too.
  for (std::size_t levels : {kMaxSourceTreeDepth, kMaxSourceTreeDepth + 1}) {
    TempDir d;
    makeChain(d / "t", levels - 1, "z");  // the files of the deepest directory are one level below
    const std::string deepest = chainPath(d / "t", levels - 1) + "/z";
    std::string bytes;
    SourceTreeEncoder enc([&](const Bytes& b) { bytes.append(b.view()); });
    if (levels <= kMaxSourceTreeDepth) {
      const int before = openDescriptors();
      int most = 0;
      RecordingSink s;
      s.onChunk = [&](int) { most = std::max(most, openDescriptors()); };
      readSourceTree(d / "t", s);
      EXPECT_LE(most - before, static_cast<int>(kHeldDirectories) + 1);
      readSourceTree(d / "t", enc);
      auto r = runOnChunks(sourceTreeDecoder(s), {Bytes::copy(bytes)});
      EXPECT_TRUE(r.ok()) << r.message();
    } else {
      EXPECT_EQ(ioError([&] { readSourceTree(d / "t", enc); }),
                "readSourceTree: " + deepest + ": " + kTreeTooDeepMessage);
      // The same tree, produced by the encoder directly, is more than the decoder accepts.
      std::string tooDeep = encodeSourceTree([&](SourceTreeSink& s) {
        for (std::size_t i = 1; i < levels; ++i) {
          s.beginDir(1);
          s.entryName(Bytes::copy("d"));
        }
        s.symLink(Bytes::copy("x"));
        for (std::size_t i = 1; i < levels; ++i) s.endDir();
      });
      RecordingSink s;
      auto r = runOnChunks(sourceTreeDecoder(s), {Bytes::copy(tooDeep)});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), codec::kNestingTooDeepMessage);
    }
  }
}

TEST(SourceTreeRead, AFileThisProcessIsWritingIsRefused) {
  TempDir d;
  SourceTreeWriter w = sourceTreeWriter(d / "f");
  w.beginFile(SourcePerm::Data, std::nullopt);
  w.fileChunk(Bytes::copy("partial"));
  RecordingSink s;
  EXPECT_EQ(ioError([&] { readSourceTree(d / "f", s); }), "openFile: " + (d / "f") + ": file is locked");
  EXPECT_TRUE(s.events.empty());
  w.endFile();
  readSourceTree(d / "f", s);
  EXPECT_EQ(s.contents, "partial");
}

TEST(SourceTreeRead, TextPathsAreTheirUtf8BytesWithSurrogatesReplaced) {
  EXPECT_EQ(textPathBytes("caf\xc3\xa9/\xe2\x82\xac"), "caf\xc3\xa9/\xe2\x82\xac");
  EXPECT_EQ(textPathBytes("a\xed\xa0\x80z\xed\xbf\xbf"), "a\xef\xbf\xbdz\xef\xbf\xbd");
  EXPECT_EQ(textPathBytes("\xed\x9f\xbf"), "\xed\x9f\xbf");  // U+D7FF is no surrogate
  TempDir d;
  writeFile(d / "\xc3\xa9t\xc3\xa9", "e");
  RecordingSink s;
  readSourceTreeText(d / "\xc3\xa9t\xc3\xa9", s);
  EXPECT_EQ(s.contents, "e");
}

// The benchmarks time the source id of a tree through the SourceIdOf program: it prints the id
// the library computes for the tree read from disk, and refuses a path it cannot read.
TEST(SourceTreeRead, TheSourceIdProgramPrintsTheIdOfTheTreeReadFromDisk) {
  auto run = [](const std::string& args, std::string& out) {
    std::string cmd = std::string(ZARN_BINARY_DIR) + "/src/Data/VORL/SourceIdOf " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[256];
    out.clear();
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return ::pclose(p);
  };
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  ::mkdir((d / "t/sub").c_str(), 0755);
  writeFile(d / "t/a", std::string(100000, 'a'));
  writeFile(d / "t/sub/x", "x", 0755);
  ASSERT_EQ(::symlink("a", (d / "t/l").c_str()), 0);
  std::string out;
  ASSERT_EQ(run(d / "t", out), 0);
  EXPECT_EQ(out, encodeBase64Text(sourceIdOf([&](SourceTreeSink& s) { readSourceTree(d / "t", s); })) + "\n");
  EXPECT_NE(run(d / "missing", out), 0);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace zarn::vorl

namespace zarn::vorl {
namespace {

using namespace zarn::vorl::testing;

// The number of threads this process runs.
int runningThreads() { return entriesIn("/proc/self/task"); }

// The number of threads once it is down to `want`, or after a few seconds what it is then: a
// joined thread can still be listed for a moment while the system takes it down.
int threadsDownTo(int want) {
  int n = runningThreads();
  for (int tries = 0; n > want && tries < 5000; ++tries) {
    ::usleep(1000);
    n = runningThreads();
  }
  return n;
}

// A directory of many small files "f000".. in a row, as the reader reads several of them ahead.
constexpr int kManyFiles = 300;
std::string manyName(int i) {
  std::string n = std::to_string(i);
  return "f" + std::string(3 - n.size(), '0') + n;
}
void makeMany(const std::string& dir) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (int i = 0; i < kManyFiles; ++i) writeFile(dir + "/" + manyName(i), "small file " + std::to_string(i) + "\n");
}

// The events of reading the entries of `dir` before entry `stop`: what the sink must have seen
// before an error at that entry.
std::vector<std::string> eventsBefore(const std::vector<std::string>& all, const std::string& stopName) {
  std::vector<std::string> out;
  for (const auto& e : all) {
    out.push_back(e);
    if (e == "name " + stopName) break;
  }
  return out;
}

// Entries changed after the listing and before any of them is read (at the start of the
// directory) are taken as they are then, whichever of them were read ahead: the same events
// as a fresh read of the changed tree, or the same error after the same events.
TEST(SourceTreeReadAhead, EntriesChangedAfterTheListingAreTakenAsTheyAreAtTheirTurn) {
  struct Case {
    const char* what;
    int victim;
    std::function<void(const std::string&)> change;  // given the victim's path
    std::string error;                                // "" when the read succeeds; "%" is the path
  };
  const Case cases[] = {
      {"replaced by another file", 7, [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         writeFile(p, std::string(3 * contentsChunkSize + 5, 'n'));
       }, ""},
      {"replaced by a link", 40, [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink("f000", p.c_str()), 0);
       }, ""},
      {"replaced by a directory of many files", 3, [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         makeMany(p);
       }, ""},
      {"grown past what is read ahead", 11, [](const std::string& p) {
         writeFile(p, std::string(9 * contentsChunkSize, 'g'));
       }, ""},
      {"removed", 150, [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       "getSymbolicLinkStatus: %: No such file or directory"},
      {"replaced by a FIFO", 299, [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       }, "readSourceTree: %: not a regular file, directory or symbolic link"},
  };
  for (const auto& c : cases) {
    TempDir d;
    makeMany(d / "t");
    const std::string victim = d / ("t/" + manyName(c.victim));
    const int fds = openDescriptors(), threads = runningThreads();
    SwappingSink s;
    s.when = [](const std::string& e) { return e == "dir " + std::to_string(kManyFiles); };
    s.swap = [&] { c.change(victim); };
    std::string err = ioError([&] { readSourceTree(d / "t", s); });
    EXPECT_EQ(openDescriptors(), fds) << c.what;
    EXPECT_EQ(threadsDownTo(threads), threads) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.what;
      EXPECT_EQ(s.events, readEvents(d / "t")) << c.what;
    } else {
      std::string want = c.error;
      want.replace(want.find('%'), 1, victim);
      EXPECT_EQ(err, want) << c.what;
      ::unlink(victim.c_str());  // whatever it is now, if anything
      writeFile(victim, "");
      EXPECT_EQ(s.events, eventsBefore(readEvents(d / "t"), manyName(c.victim))) << c.what;
    }
  }
}

// A file among many small ones that cannot be read stops the read at that file, with the error
// of reading it at its turn and everything before it delivered, and nothing left open.
TEST(SourceTreeReadAhead, AnUnreadableFileAmongManyGivesItsOwnErrorAtItsTurn) {
  TempDir d;
  makeMany(d / "t");
  const std::string locked = d / ("t/" + manyName(123));
  const std::vector<std::string> all = readEvents(d / "t");
  const int fds = openDescriptors(), threads = runningThreads();
  {
    // Being written by this process.
    SourceTreeWriter w = sourceTreeWriter(d / "t/f123.new");
    w.beginFile(SourcePerm::Data, std::nullopt);
    ASSERT_EQ(::rename((d / "t/f123.new").c_str(), locked.c_str()), 0);
    RecordingSink s;
    EXPECT_EQ(ioError([&] { readSourceTree(d / "t", s); }), "openFile: " + locked + ": file is locked");
    EXPECT_EQ(s.events, eventsBefore(all, "f123"));
    w.endFile();
  }
  if (::geteuid() != 0) {
    // Without the permission to read it (the superuser has it whatever the mode).
    writeFile(locked, "x");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    RecordingSink s;
    EXPECT_EQ(ioError([&] { readSourceTree(d / "t", s); }),
              "openFdAt: " + locked + ": Permission denied");
    EXPECT_EQ(s.events, eventsBefore(all, "f123"));
    ::chmod(locked.c_str(), 0644);
  }
  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(threadsDownTo(threads), threads);
}

// A sink that encodes what it is given and holds up the read at some entries, so that the
// threads reading ahead get before the reader there and after it elsewhere.
class PacedEncoder : public SourceTreeSink {
public:
  std::string out;
  // Called with the index of every entry name; may sleep or yield.
  std::function<void(int)> pace;

  void beginDir(std::int64_t n) override { enc_.beginDir(n); }
  void entryName(const Bytes& name) override {
    if (pace) pace(names_++);
    enc_.entryName(name);
  }
  void endDir() override { enc_.endDir(); }
  void beginFile(SourcePerm p, std::optional<std::int64_t> len) override { enc_.beginFile(p, len); }
  void fileChunk(const Bytes& b) override { enc_.fileChunk(b); }
  void endFile() override { enc_.endFile(); }
  void symLink(const Bytes& t) override { enc_.symLink(t); }

private:
  SourceTreeEncoder enc_{[this](const Bytes& b) { out.append(b.view()); }};
  int names_ = 0;
};

// A directory of files of every size around the pieces and the read-ahead bound (empty ones
// among them), some executable, the runs of files broken by links and directories: its encoding
// read from disk is the one of the tree as it was written, however the reader and the threads
// reading ahead share the files; an unreadable file among them stops the read at its turn with
// its own error, everything before it delivered.
TEST(SourceTreeReadAhead, EveryFileGivesTheSameEncodingWhicheverThreadReadsIt) {
  const std::size_t sizes[] = {0, 1, 13, 0, contentsChunkSize - 1, contentsChunkSize, contentsChunkSize + 1,
                               2 * contentsChunkSize, 2 * contentsChunkSize + 1, 65536,
                               4 * contentsChunkSize, 4 * contentsChunkSize + 1, 9 * contentsChunkSize + 7};
  constexpr int kEntries = 400;
  TempDir d;
  ::mkdir((d / "t").c_str(), 0755);
  // The tree as written, entry by entry in name order: the expected encoding.
  std::string want;
  SourceTreeEncoder enc([&](const Bytes& b) { want.append(b.view()); });
  enc.beginDir(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "e%03d", i);
    const std::string name = digits;
    const std::string path = d / ("t/" + name);
    enc.entryName(Bytes::copy(name));
    if (i % 37 == 36) {
      ASSERT_EQ(::symlink("e000", path.c_str()), 0);
      enc.symLink(Bytes::copy(std::string_view("e000")));
    } else if (i % 101 == 100) {
      ::mkdir(path.c_str(), 0755);
      writeFile(path + "/x", "inner");
      enc.beginDir(1);
      enc.entryName(Bytes::copy(std::string_view("x")));
      enc.beginFile(SourcePerm::Data, 5);
      enc.fileChunk(Bytes::copy(std::string_view("inner")));
      enc.endFile();
      enc.endDir();
    } else {
      const std::string contents(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
      const bool exec = i % 5 == 0;
      writeFile(path, contents, exec ? 0755 : 0644);
      enc.beginFile(exec ? SourcePerm::Executable : SourcePerm::Data, static_cast<std::int64_t>(contents.size()));
      if (!contents.empty()) enc.fileChunk(Bytes::copy(contents));
      enc.endFile();
    }
  }
  enc.endDir();

  struct Pace {
    const char* what;
    std::function<void(int)> pace;
  };
  const Pace paces[] = {
      {"at once", nullptr},
      {"yielding at every entry", [](int) { std::this_thread::yield(); }},
      {"held up at every 50th entry", [](int i) {
         if (i % 50 == 0) ::usleep(2000);
       }},
      {"held up at every entry", [](int) { ::usleep(100); }},
  };
  const int fds = openDescriptors(), threads = runningThreads();
  for (const Pace& p : paces) {
    PacedEncoder s;
    s.pace = p.pace;
    readSourceTree(d / "t", s);
    EXPECT_EQ(s.out, want) << p.what;
    EXPECT_EQ(sourceIdOf([&](SourceTreeSink& k) { readSourceTree(d / "t", k); }).digest, sha256Of(want)) << p.what;
  }
  // Every read stopped at the file is the encoding of the tree up to that entry's name (a byte
  // string of 4 bytes, its header 0x44 'D').
  const auto stoppedAt = [&](const std::string& victim, const std::string& error) {
    const std::size_t at = want.find("D" + victim);
    ASSERT_NE(at, std::string::npos);
    for (const Pace& p : paces) {
      PacedEncoder s;
      s.pace = p.pace;
      EXPECT_EQ(ioError([&] { readSourceTree(d / "t", s); }), error) << p.what;
      EXPECT_EQ(s.out, want.substr(0, at + 1 + victim.size())) << p.what;
    }
  };
  {
    // Being written by this process.
    SourceTreeWriter w = sourceTreeWriter(d / "t/e222.new");
    w.beginFile(SourcePerm::Data, std::nullopt);
    ASSERT_EQ(::rename((d / "t/e222.new").c_str(), (d / "t/e222").c_str()), 0);
    stoppedAt("e222", "openFile: " + d / "t/e222" + ": file is locked");
    w.endFile();
  }
  if (::geteuid() != 0) {
    // Without the permission to read it (the superuser has it whatever the mode).
    ASSERT_EQ(::chmod((d / "t/e123").c_str(), 0), 0);
    stoppedAt("e123", "openFdAt: " + d / "t/e123" + ": Permission denied");
  }
  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_EQ(threadsDownTo(threads), threads);
}

// The threads that read ahead follow the length of the run of files: none for a few files, which
// the reader reads alone, a thread for every few files of a longer run, never more than the
// bound, nor more than the processors there are besides the reader's.
TEST(SourceTreeReadAhead, AShortRunOfFilesStartsFewThreads) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const int others = std::max(1, CPU_COUNT(&set) - 1);
  const int before = runningThreads();
  for (int files : {2, 7, 8, 9, 12, 40, 300}) {
    TempDir d;
    ::mkdir((d / "t").c_str(), 0755);
    for (int i = 0; i < files; ++i) writeFile(d / ("t/f" + std::to_string(i)), "x");
    int most = 0;
    RecordingSink s;
    s.onChunk = [&](int) { most = std::max(most, runningThreads() - before); };
    readSourceTree(d / "t", s);
    EXPECT_LE(most, files < 8 ? 0 : std::min({5, (files + 3) / 4, others})) << files;
    EXPECT_GE(most, files < 8 ? 0 : 1) << files;
    EXPECT_EQ(threadsDownTo(before), before) << files;
  }
}

// A sink that stops the read anywhere among many small files leaves no descriptor and no thread.
TEST(SourceTreeReadAhead, AStopAnywhereLeavesNothingOpenOrRunning) {
  TempDir d;
  makeMany(d / "t");
  ::mkdir((d / "t/zsub").c_str(), 0755);
  makeMany(d / "t/zsub/m");
  struct Boom {};
  const int fds = openDescriptors(), threads = runningThreads();
  for (int stopAt : {0, 1, 63, 64, 65, 200, kManyFiles - 1, kManyFiles + 5, 2 * kManyFiles - 1}) {
    RecordingSink s;
    s.onChunk = [&](int i) {
      if (i == stopAt) throw Boom{};
    };
    EXPECT_THROW(readSourceTree(d / "t", s), Boom) << stopAt;
    EXPECT_EQ(openDescriptors(), fds) << stopAt;
    EXPECT_EQ(threadsDownTo(threads), threads) << stopAt;
  }
  // Read whole, the contents arrive in the listing's order.
  RecordingSink s;
  readSourceTree(d / "t", s);
  std::string want;
  for (int i = 0; i < kManyFiles; ++i) want += "small file " + std::to_string(i) + "\n";
  EXPECT_EQ(s.contents, want + want);
}

}  // namespace
}  // namespace zarn::vorl
