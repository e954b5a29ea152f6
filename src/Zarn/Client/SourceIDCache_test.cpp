// The source-ID cache: the file's bytes, decoding of damaged content under every split, a hit,
// a miss, failures that leave the file as it was, and the error's text.
#include "src/Zarn/Client/SourceIDCache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "codec/Bytes.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Zarn/Client/ClientTesting.hpp"

namespace zarn::client {
namespace {

using testing::fileContent;
using testing::TempDir;
using testing::writeFile;
using vorl::PackageID;
using vorl::SystemName;

using Key = PackageID<SystemName>;

// Hashes a short text into an ID, so equal texts give equal IDs and a test can tell plans and
// sources apart by a letter.
vorl::PlanID planOf(const std::string& s) { return vorl::PlanID{vorl::sha256Of(std::string_view(s))}; }
vorl::SourceID sourceOf(const std::string& s) { return vorl::SourceID{vorl::sha256Of(std::string_view(s))}; }
Key key(SystemName sys, const std::string& plan, const std::string& name) { return Key{sys, planOf(plan), name}; }

// The raw digest bytes, not their hexadecimal text, because the file holds digests as CBOR byte
// strings.
std::string digestBytes(const std::string& s) {
  auto d = vorl::sha256Of(std::string_view(s));
  return std::string(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
}
// The encoding of one entry, as the file holds it.
std::string entryBytes(std::uint8_t code, const std::string& plan, const std::string& name, const std::string& source) {
  // 0x83 opens a CBOR array of three items, which is the key: system code, plan digest, name. The
  // source digest follows the array as the map's value and is not part of it.
  std::string out = "\x83";
  out += static_cast<char>(code);
  // 0x58 announces a byte string whose length is in the next byte, and 0x20 is that length, 32.
  out += "\x58\x20" + digestBytes(plan);
  // A CBOR text header carries its length in the same byte only up to 23, so names passed here
  // must be shorter than 24 bytes. "main" gives 0x64.
  out += static_cast<char>(0x60 + name.size());
  out += name + "\x58\x20" + digestBytes(source);
  return out;
}
codec::Bytes bytes(const std::string& s) { return codec::Bytes::copy(std::string_view(s)); }
std::string str(const codec::Bytes& b) { return std::string(b.view()); }

TEST(SourceIDCacheFile, EntriesAreWrittenInKeyOrderAsOneDefiniteMap) {
  EXPECT_EQ(str(encodeSourceIDCache({})), "\xa0");
  SourceIDCache one{{key(SystemName::AnySystem, "p", "main"), sourceOf("s")}};
  std::string oneBytes = "\xa1" + entryBytes(1, "p", "main", "s");
  // 76 is 1 for the map head, 1 for the array head, 1 for the system code, 34 for the plan, 5 for
  // "main" and 34 for the source.
  EXPECT_EQ(oneBytes.size(), 76u);
  EXPECT_EQ(str(encodeSourceIDCache(one)), oneBytes);
  // The entries go in out of order. The expected bytes sort by system code first, so code 2 comes
  // before code 3, and then by name, where "ab" comes before "b" although it is longer.
  SourceIDCache several;
  several[key(SystemName::Linux_ARM64, "p", "a")] = sourceOf("4");
  several[key(SystemName::AnySystem, "p", "b")] = sourceOf("3");
  several[key(SystemName::AnySystem, "p", "ab")] = sourceOf("2");
  several[key(SystemName::AnySystem, "p", "a")] = sourceOf("1");
  several[key(SystemName::Linux_X86_64, "p", "a")] = sourceOf("5");
  EXPECT_EQ(str(encodeSourceIDCache(several)), "\xa5" + entryBytes(1, "p", "a", "1") + entryBytes(1, "p", "ab", "2") +
                                                   entryBytes(1, "p", "b", "3") + entryBytes(2, "p", "a", "5") +
                                                   entryBytes(3, "p", "a", "4"));
  EXPECT_EQ(decodeSourceIDCache(encodeSourceIDCache(several)), several);
}

// Damage anywhere discards the whole map, including entries that were read before it. Content
// arriving in pieces must give the same answer as content arriving whole.
TEST(SourceIDCacheFile, ContentThatHoldsNoMapIsTheEmptyCacheUnderEverySplit) {
  SourceIDCache one{{key(SystemName::AnySystem, "p", "main"), sourceOf("s")}};
  const std::string good = "\xa1" + entryBytes(1, "p", "main", "s");
  struct Case {
    std::string what;
    std::string content;
    SourceIDCache want;
  };
  // The head counts two entries with the same key, so the decoded map has one entry, holding the
  // later source.
  std::string twice = "\xa2" + entryBytes(1, "p", "main", "s") + entryBytes(1, "p", "main", "t");
  // In "value in an array", the first 41 bytes of an entry are exactly its key: 1 + 1 + 34 + 5.
  // The source then follows inside a one-item array instead of standing bare.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"empty map", "\xa0", {}},
      {"one entry", good, one},
      {"bytes after the map", good + "\xff\x00junk", one},
      {"a key again replaces the value", twice, {{key(SystemName::AnySystem, "p", "main"), sourceOf("t")}}},
      {"cut short", good.substr(0, good.size() - 1), {}},
      {"not a map", "\x83\x01\x02\x03", {}},
      {"indefinite map", "\xbf" + entryBytes(1, "p", "main", "s") + "\xff", {}},
      {"system code 0", "\xa1" + entryBytes(0, "p", "main", "s"), {}},
      {"system code 4", "\xa1" + entryBytes(4, "p", "main", "s"), {}},
      {"short digest", "\xa1\x83\x01\x41\x00\x64main\x58\x20" + digestBytes("s"), {}},
      {"value in an array", "\xa1" + entryBytes(1, "p", "main", "s").substr(0, 41) + "\x81\x58\x20" + digestBytes("s"), {}},
      {"count past the entries", "\xa2" + entryBytes(1, "p", "main", "s"), {}},
      {"bad utf-8 in a name", "\xa1\x83\x01\x58\x20" + digestBytes("p") + "\x61\xff\x58\x20" + digestBytes("s"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeSourceIDCache(bytes(c.content)), c.want) << c.what;
    // Cuts the content into three chunks at i and j. Either end or the middle may be empty, as
    // with i = j = 0, so the decoder also meets chunks without bytes. The second cut moves in
    // steps of 7 to keep the number of pairs down; the first visits every position.
    for (std::size_t i = 0; i <= c.content.size(); ++i)
      for (std::size_t j = i; j <= c.content.size(); j += 7) {
        std::vector<codec::Bytes> chunks = {bytes(c.content.substr(0, i)), bytes(c.content.substr(i, j - i)),
                                            bytes(c.content.substr(j))};
        // An assertion rather than an expectation, so the first bad split ends the test instead of
        // reporting hundreds more.
        ASSERT_EQ(decodeSourceIDCacheChunks(chunks), c.want) << c.what << " split at " << i << "," << j;
      }
  }
}

// A cache in a directory of its own. The members must stay in this order, since each initialiser
// reads the one before it.
struct CacheUse {
  TempDir dir;
  std::string path = sourceIDCachePath(dir.path);
  script::WithSourceIDCache cache = withSourceIDCache(path);

  // Looks the key up; on a miss stores `fresh` under it. Yields what it found or stored.
  vorl::SourceID lookup(const Key& k, const vorl::SourceID& fresh, int* misses = nullptr) {
    return cache.with<vorl::SourceID>([&](const SourceIDCache& m) {
      auto it = m.find(k);
      // A hit gives back the map unchanged, yet it is still stored, so the file is rewritten on
      // hits too.
      if (it != m.end()) return std::pair<vorl::SourceID, SourceIDCache>(it->second, m);
      if (misses) ++*misses;
      SourceIDCache next = m;
      next[k] = fresh;
      return std::pair<vorl::SourceID, SourceIDCache>(fresh, next);
    });
  }
};

TEST(SourceIDCacheUse, AMissStoresTheEntryAndALaterUseFindsIt) {
  CacheUse u;
  Key k = key(SystemName::AnySystem, "p", "main");
  int misses = 0;
  EXPECT_EQ(u.lookup(k, sourceOf("s"), &misses), sourceOf("s"));
  EXPECT_EQ(misses, 1);
  std::string stored = fileContent(u.path);
  EXPECT_EQ(stored, "\xa1" + entryBytes(1, "p", "main", "s"));
  // The second lookup offers a different source. Getting "s" back shows that the answer came from
  // the file and not from the argument.
  EXPECT_EQ(u.lookup(k, sourceOf("other"), &misses), sourceOf("s"));
  EXPECT_EQ(misses, 1);
  EXPECT_EQ(fileContent(u.path), stored);  // rewritten with the same bytes
}

TEST(SourceIDCacheUse, NoFileIsCreatedAndAnEmptyMapWritesOneByte) {
  CacheUse u;
  u.cache.with<int>([](const SourceIDCache& m) {
    EXPECT_TRUE(m.empty());
    return std::pair<int, SourceIDCache>(0, {});
  });
  EXPECT_EQ(fileContent(u.path), "\xa0");
}

TEST(SourceIDCacheUse, DamagedContentIsReplacedByTheActionsMap) {
  // An indefinite map, plain text, and a map whose first key has system code 4.
  for (const std::string& damaged : {std::string("\xbf\x01"), std::string("junk"), std::string("\xa1\x83\x04")}) {
    CacheUse u;
    // The padding makes the damaged file longer than 200 bytes, while the new map takes 73. Any
    // old bytes left behind the new content would show up in the comparison.
    writeFile(u.path, damaged + std::string(200, 'x'));
    u.lookup(key(SystemName::Linux_X86_64, "p", "n"), sourceOf("s"));
    EXPECT_EQ(fileContent(u.path), "\xa1" + entryBytes(2, "p", "n", "s"));
  }
}

TEST(SourceIDCacheUse, AShorterMapLeavesAFileExactlyAsLongAsItsEncoding) {
  CacheUse u;
  // Three entries of 72 bytes and the map head make 217 bytes, which the empty map must then
  // shrink to one.
  for (const char* n : {"a", "b", "c"}) u.lookup(key(SystemName::AnySystem, "p", n), sourceOf(n));
  u.cache.with<int>([](const SourceIDCache&) { return std::pair<int, SourceIDCache>(0, {}); });
  EXPECT_EQ(fileContent(u.path), "\xa0");
}

TEST(SourceIDCacheUse, AFailingActionLeavesTheFileAsItWasAndIsWrapped) {
  CacheUse u;
  u.lookup(key(SystemName::AnySystem, "p", "main"), sourceOf("s"));
  std::string before = fileContent(u.path);
  try {
    u.cache.with<int>([](const SourceIDCache&) -> std::pair<int, SourceIDCache> {
      throw codec::MessageException("daemon gone");
    });
    FAIL() << "no failure";
  } catch (const SourceIDCacheError& e) {
    // A plain message is shown without parentheses after the wrapper's name.
    EXPECT_STREQ(e.what(), "SourceIDCacheError daemon gone");
    // The wrapper keeps the failure with its own type, so a caller can still ask for it.
    EXPECT_NE(jobs::fromException<codec::MessageException>(e.wrapped), nullptr);
  }
  EXPECT_EQ(fileContent(u.path), before);
  // the next use works as before
  EXPECT_EQ(u.lookup(key(SystemName::AnySystem, "p", "main"), sourceOf("x")), sourceOf("s"));
}

// The inner lookup opens the same path while the outer use holds it. Its refusal leaves the outer
// action as an exception, and the outer use wraps it.
TEST(SourceIDCacheUse, AUseInsideAnotherIsRefusedAsBusy) {
  CacheUse u;
  try {
    u.cache.with<int>([&](const SourceIDCache&) {
      u.lookup(key(SystemName::AnySystem, "p", "main"), sourceOf("s"));
      return std::pair<int, SourceIDCache>(0, {});
    });
    FAIL() << "no failure";
  } catch (const SourceIDCacheError& e) {
    // The wrapped failure is the bare system error and not a second SourceIDCacheError, because
    // the inner use failed at opening, before its file was open.
    const auto* inner = jobs::fromException<std::system_error>(e.wrapped);
    ASSERT_NE(inner, nullptr) << e.what();
    EXPECT_EQ(inner->code().value(), EBUSY);
    EXPECT_NE(std::string(inner->what()).find(u.path), std::string::npos);
  }
  // The outer use may have created the file, but it must not have stored anything in it.
  EXPECT_FALSE(std::filesystem::exists(u.path) && fileContent(u.path) != "");
  // A refused use must also let go of the path, or this lookup would be busy too.
  EXPECT_EQ(u.lookup(key(SystemName::AnySystem, "p", "main"), sourceOf("s")), sourceOf("s"));
}

TEST(SourceIDCacheUse, AFileThatCannotBeOpenedIsTheFilesOwnError) {
  TempDir dir;
  // One path lies in a directory that does not exist and is not created for it; the other is
  // itself a directory.
  for (const std::string& path : {testing::inDir(dir, "missing/source.cache"), dir.path}) {
    int runs = 0;
    try {
      withSourceIDCache(path).with<int>([&](const SourceIDCache&) {
        ++runs;
        return std::pair<int, SourceIDCache>(0, {});
      });
      FAIL() << path;
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    // The action never ran, so a caller can tell this error from a failure during the work.
    EXPECT_EQ(runs, 0);
  }
}

TEST(SourceIDCacheUse, ACacheSettingEndingInASeparatorStillFindsItsFile) {
  TempDir dir;
  std::string path = sourceIDCachePath(dir.path + "/");
  // The setting is not normalised, so the path has two slashes. The file system reads them as one,
  // and the file is found under the plain name below.
  EXPECT_EQ(path, dir.path + "//source.cache");
  withSourceIDCache(path).with<int>([](const SourceIDCache&) { return std::pair<int, SourceIDCache>(0, {}); });
  EXPECT_EQ(fileContent(testing::inDir(dir, "source.cache")), "\xa0");
}

TEST(SourceIDCacheError, TextWrapsCompoundFailuresInParentheses) {
  // Stands for a failure whose text has several parts: it adds parentheses from precedence 11 on,
  // the precedence of an argument.
  struct Compound : codec::Exception {
    void showsPrec(std::string& out, int prec) const override {
      codec::showParen(out, prec >= 11, [&] { out += "InvalidFormat \"x\""; });
    }
  };
  // Taking the failure as auto keeps its concrete type in the exception pointer; a base-class
  // parameter would slice off the showsPrec override.
  auto wrap = [](auto e) { return SourceIDCacheError(jobs::SomeException(std::make_exception_ptr(e))); };
  EXPECT_STREQ(wrap(codec::MessageException("plain message")).what(), "SourceIDCacheError plain message");
  EXPECT_STREQ(wrap(Compound{}).what(), "SourceIDCacheError (InvalidFormat \"x\")");
  std::string asArgument;
  // At precedence 11 the outer text is an argument as well, so both levels get parentheses.
  wrap(Compound{}).showsPrec(asArgument, 11);
  EXPECT_EQ(asArgument, "(SourceIDCacheError (InvalidFormat \"x\"))");
}

}  // namespace
}  // namespace zarn::client
