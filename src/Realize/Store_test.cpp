/*
 * Each test works in its own temporary directory: values go in through assocPut or storePutByName,
 * and the files that result are inspected directly before being read back through assocGet or
 * storeGetByName. A table of areas lets one set of checks run over plan, tree and meta objects,
 * whose file name is the base64 text of the SHA-256 of the encoded bytes. Damaged, missing,
 * half-written and badly named objects are covered too. The last tests feed the hashing decoder
 * through a pipe and check how errors and a store are shown as text.
 */
#include "src/Realize/Store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Reads in binary so that the bytes can be hashed and compared exactly. A file that cannot be
// opened gives an empty string, not a failure.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void writeFile(const std::string& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// The three content areas of a store, as functions of the store.
struct Area {
  // Directory name below the store's root.
  const char* dir;
  std::function<vorl::Sha2_256(const Store&, const std::string&)> put;
  std::function<std::string(const Store&, const vorl::Sha2_256&)> get;
};
// Binds a pointer to member, so the same two closures serve whichever area it names. The typed id
// is reduced to its bare digest on the way out and rebuilt as Id{d} on the way in, which lets
// areas with different id types sit in one array.
template <class Id, class Member>
Area area(const char* dir, Member member) {
  return Area{dir,
              [member](const Store& s, const std::string& v) {
                return (s.*member).assocPut(blobWriter(bytesOf(v))).digest;
              },
              [member](const Store& s, const vorl::Sha2_256& d) {
                return textOf((s.*member).assocGet(Id{d}, blobDecoder()));
              }};
}
// The order matters: tests below pick areas by index, 0 for plan, 1 for tree and 2 for meta.
const Area kAreas[] = {
    area<vorl::PlanID>("plan", &Store::storePlan),
    area<vorl::SourceID>("tree", &Store::storeTree),
    area<vorl::MetaID>("meta", &Store::storeMeta),
};

TEST(LocalStore, PutThenGetInEveryArea) {
  const std::string big(5000, 'x');  // spans several encoder chunks and read chunks
  for (const Area& a : kAreas) {
    for (const std::string& value : {std::string("hello"), std::string(), big}) {
      TempDir root;
      // The root does not exist yet, so the first put has to create both it and the area's
      // directory.
      Store store = localStore(root.path + "/cache");
      EXPECT_FALSE(fs::exists(root.path + "/cache")) << "building the store touches nothing";
      vorl::Sha2_256 d = a.put(store, value);
      std::string dir = root.path + "/cache/" + a.dir;
      std::string name = vorl::encodeBase64Text(d);
      // A digest has 256 bits and a base64 character carries 6, so 42.67 rounds up to 43
      // characters without padding.
      EXPECT_EQ(name.size(), 43u);
      // The exact listing also rules out a temporary file left beside the object.
      EXPECT_EQ(listDir(dir), std::vector<std::string>{name}) << a.dir;
      std::string stored = readFile(dir + "/" + name);
      EXPECT_EQ(stored, encodingOf(value));
      // The id is the hash of the encoding, not of the value, so hashing the raw file must lead
      // back to its own name.
      EXPECT_EQ(vorl::sha256Of(std::string_view(stored)), d);
      struct stat st;
      ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
      // Only the owner's read and write bits may be set: 0600 leaves 0, while 0644 would leave 044
      // and fail.
      EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
      EXPECT_EQ(a.get(store, d), value) << a.dir;
      // Storing it again gives the same id and still one file.
      EXPECT_EQ(a.put(store, value), d);
      EXPECT_EQ(listDir(dir), std::vector<std::string>{name});
      // Comparing the pointers is enough, as both rows come from the same array. The put must not
      // have created the directories of the other areas.
      for (const Area& other : kAreas)
        if (other.dir != a.dir) {
          EXPECT_FALSE(fs::exists(root.path + "/cache/" + other.dir));
        }
    }
  }
}

TEST(LocalStore, DamagedObjectsAreDetected) {
  const std::string good = encodingOf("the stored value");
  struct Case {
    const char* name;
    std::string content;
    std::string wantKind;     // "ok", "InvalidFormat", "HashMismatchError"
    std::string wantMessage;  // for InvalidFormat
  };
  const std::string endOfInput = "Reached end-of-input before producing a result";
  std::string changed = good;
  // The length stays the same and the decoder still accepts the bytes, so only the digest gives
  // the change away.
  changed.back() ^= 1;
  // Reading stops where the encoded value ends, so trailing bytes do not disturb the hash. Content
  // that decodes but belongs to another value fails on the digest, while content that does not
  // decode is reported as a format error and not as a mismatch.
  const Case cases[] = {
      {"trailing bytes are not read", good + "trailing", "ok", ""},
      {"changed byte", changed, "HashMismatchError", ""},
      {"another object", encodingOf("another"), "HashMismatchError", ""},
      {"truncated", good.substr(0, good.size() - 3), "InvalidFormat", endOfInput},
      {"empty", "", "InvalidFormat", endOfInput},
      {"not a byte string", "\x01", "InvalidFormat", ""},
  };
  for (const Case& c : cases) {
    TempDir root;
    Store store = localStore(root.path);
    // This put yields the id and creates the directory; its file is then overwritten with the
    // case's content under the same name.
    vorl::Sha2_256 d = kAreas[2].put(store, "the stored value");
    writeFile(root.path + "/meta/" + vorl::encodeBase64Text(d), c.content);
    std::string kind;
    try {
      EXPECT_EQ(kAreas[2].get(store, d), "the stored value");
      kind = "ok";
    } catch (const HashMismatchError& e) {
      kind = "HashMismatchError";
      EXPECT_EQ(e.expectedHash(), d) << c.name;
      EXPECT_EQ(e.actualHash(), vorl::sha256Of(std::string_view(c.content))) << c.name;
    } catch (const InvalidFormat& e) {
      kind = "InvalidFormat";
      // Without a wanted message only the kind of the error is checked.
      if (!c.wantMessage.empty()) {
        EXPECT_EQ(e.message, c.wantMessage) << c.name;
      }
    }
    EXPECT_EQ(kind, c.wantKind) << c.name;
  }
}

TEST(LocalStore, MissingObjectFailsWithTheOpenErrorAndCreatesNothing) {
  TempDir root;
  Store store = localStore(root.path + "/r");
  vorl::Sha2_256 d = vorl::sha256Of(std::string_view("never stored"));
  try {
    kAreas[0].get(store, d);
    FAIL();
  } catch (const std::system_error& e) {
    // Absence can be told from damage: it arrives as a system_error with ENOENT and the full path,
    // not as InvalidFormat.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(root.path + "/r/plan/" + vorl::encodeBase64Text(d)),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(root.path + "/r"));
}

TEST(LocalStore, FailedPutsLeaveNoFileBehind) {
  TempDir root;
  Store store = localStore(root.path);
  // A value source that fails part-way.
  auto failing = [](const ChunkWriter& w) {
    w(bytesOf("part of a value"));
    throw std::runtime_error("source");
  };
  EXPECT_THROW(store.storePlan.assocPut(failing), std::runtime_error);
  EXPECT_TRUE(listDir(root.path + "/plan").empty());
  // A directory under the object's name makes the rename fail.
  std::string name = vorl::encodeBase64Text(vorl::sha256Of(std::string_view(encodingOf("v"))));
  fs::create_directories(root.path + "/tree/" + name + "/inside");
  EXPECT_THROW(kAreas[1].put(store, "v"), std::system_error);
  // Only the blocking directory is left, so what was written ahead of the rename is gone.
  EXPECT_EQ(listDir(root.path + "/tree"), std::vector<std::string>{name});
  // The store stays usable.
  EXPECT_EQ(kAreas[1].get(store, kAreas[1].put(store, "w")), "w");
}

TEST(LocalStore, NamedEntries) {
  TempDir root;
  Store store = localStore(root.path);
  auto put = [&](const std::string& name, const std::string& v) {
    return store.storePutByName(name, blobWriter(bytesOf(v)));
  };
  auto get = [&](const std::string& name) { return textOf(store.storeGetByName(name, blobDecoder())); };
  EXPECT_FALSE(fs::exists(root.path + "/by-name"));
  put("entry", "first");
  EXPECT_EQ(get("entry"), "first");
  // Unlike a hashed object, a named entry is replaced by a second put, and the listing still shows
  // one file.
  put("entry", "second");
  EXPECT_EQ(get("entry"), "second");
  EXPECT_EQ(listDir(root.path + "/by-name"), std::vector<std::string>{"entry"});
  // The entry holds what the metadata area stores for the same value.
  vorl::Sha2_256 meta = kAreas[2].put(store, "second");
  EXPECT_EQ(vorl::sha256Of(std::string_view(readFile(root.path + "/by-name/entry"))), meta);
  struct stat st;
  ASSERT_EQ(::stat((root.path + "/by-name/entry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0600, 0u);
  // Two-part names make directories; the directory itself does not read as an entry.
  put("a/b", "nested");
  EXPECT_EQ(get("a/b"), "nested");
  EXPECT_THROW(get("a"), std::system_error);
  EXPECT_THROW(get("missing"), std::system_error);
  // A truncated entry fails without waiting.
  writeFile(root.path + "/by-name/entry", encodingOf("second").substr(0, 4));
  try {
    get("entry");
    FAIL();
  } catch (const InvalidFormat& e) {
    EXPECT_EQ(e.message, "Reached end-of-input before producing a result");
  }
}

TEST(LocalStore, EntryNamesThatLeaveTheirDirectoryAreRefused) {
  TempDir root;
  Store store = localStore(root.path + "/store");
  // Most of these contain an empty, "." or ".." part: "/abs" begins with an empty one, "a//b" has
  // one in the middle and "a/" ends in one. Reads must refuse the same names as writes.
  for (std::string bad : {"", ".", "..", "/abs", "a//b", "a/./b", "../escape", "a/..", "a/"}) {
    EXPECT_THROW(store.storePutByName(bad, blobWriter(bytesOf("x"))), InvalidEntryName) << bad;
    EXPECT_THROW(store.storeGetByName(bad, blobDecoder()), InvalidEntryName) << bad;
  }
  EXPECT_FALSE(fs::exists(root.path + "/escape"));
}

TEST(VerifiedRead, HandsOnWhateverArrivedAtEverySplit) {
  const std::string object = encodingOf("split across reads");
  const vorl::Sha2_256 want = vorl::sha256Of(std::string_view(object));
  // The first k bytes wait in the pipe before the read starts and a thread supplies the rest. Both
  // ends of the range count: at 0 all bytes come late, at object.size() the thread has nothing to
  // write.
  for (std::size_t k = 0; k <= object.size(); ++k) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    // Nobody reads yet, but the write returns because the object is far smaller than a pipe's
    // buffer.
    writeAll(w.get(), reinterpret_cast<const std::uint8_t*>(object.data()), k);
    // The thread captures by reference, so it has to be joined before this round's variables go
    // away.
    std::thread rest([&] {
      writeAll(w.get(), reinterpret_cast<const std::uint8_t*>(object.data()) + k, object.size() - k);
    });
    // The writer keeps its end open: the read must not wait for more than the value.
    auto result = decodeHandle(r.get(), codec::runGetTHashed(blobDecoder()));
    rest.join();
    EXPECT_EQ(textOf(result.second), "split across reads") << k;
    EXPECT_EQ(vorl::Sha2_256{result.first}, want) << k;
  }
}

TEST(StoreShown, ErrorsAndStores) {
  auto shown = [](const jobs::Exception& e, int prec) {
    std::string s;
    e.showsPrec(s, prec);
    return s;
  };
  EXPECT_EQ(shown(InvalidFormat("bad"), 0), "InvalidFormat \"bad\"");
  // At precedence 11, that of a function argument, the constructor and its text need parentheses;
  // at 0 they stand bare.
  EXPECT_EQ(shown(InvalidFormat("bad"), 11), "(InvalidFormat \"bad\")");
  // Here the digest is shown in hex, two digits for each of its 32 bytes, and not in the base64
  // used for file names.
  EXPECT_EQ(shown(InvalidCASFile(vorl::Sha2_256{}, "x"), 0),
            "InvalidCASFile " + std::string(64, '0') + " \"x\"");
  TempDir root;
  std::string s;
  showsPrec(s, 11, localStore(root.path));
  EXPECT_EQ(s, "<store>");
}

}  // namespace
}  // namespace zarn::realize
