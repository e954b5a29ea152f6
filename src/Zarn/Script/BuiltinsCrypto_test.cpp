// The cipher-program exchange and the crypto builtins: the exact request bytes, the decoder of
// requests under every split, runCipher against the Ed25519 program and against small programs
// that misbehave, and the four builtins' stages, results and refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Show.hpp"
#include "jobs/Process.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/BuiltinsCrypto.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script {
namespace {

using codec::Bytes;
using namespace testing;

std::string hexOf(const Bytes& b) { return codec::testing::hex(b); }

// Joins the pieces before comparing, so the expected bytes don't depend on how the encoder cuts
// its output.
std::string encoded(const CryptoInput& r) {
  std::string out;
  encodeCryptoInput(r, [&](const Bytes& b) { out.append(b.view()); });
  return hexOf(Bytes::copy(out));
}

Bytes filled(std::size_t n, char c = 'k') { return Bytes::copy(std::string(n, c)); }
std::string hexRun(std::size_t n, char c = 'k') { return hexOf(filled(n, c)); }

// The digest bytes count up from 0, so a shifted or swapped byte shows in a comparison.
MetaID someMeta() {
  MetaID id;
  for (std::size_t i = 0; i < id.digest.bytes.size(); ++i) id.digest.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

// The key lengths sit on the edges where a CBOR byte string header grows: 23 still fits the first
// byte (40 + 17 hex = 57), 24 needs one length byte (58 18), 256 two (59 01 00) and 65536 four (5a
// 00 01 00 00). In the sign and verify cases the metadata id is a byte string inside a byte
// string: 58 22 announces 34 bytes, which are 58 20 and the 32 digest bytes.
TEST(CryptoRequest, EncodesWithTheVariantTagAndShortestHeaders) {
  std::string digest = hexOf(Bytes::copy(someMeta().digest.bytes.data(), 32));
  struct Case {
    const char* name;
    CryptoInput request;
    std::string bytes;
  };
  const Case cases[] = {
      {"new private key", CryptoInput{NewPrivateKey{}}, "c680"},
      {"empty key", CryptoInput{PublicKey{Bytes()}}, "c740"},
      {"23-byte key", CryptoInput{PublicKey{filled(23)}}, "c757" + hexRun(23)},
      {"24-byte key", CryptoInput{PublicKey{filled(24)}}, "c75818" + hexRun(24)},
      {"256-byte key", CryptoInput{PublicKey{filled(256)}}, "c7590100" + hexRun(256)},
      {"65536-byte key", CryptoInput{PublicKey{filled(65536)}}, "c75a00010000" + hexRun(65536)},
      {"sign", CryptoInput{Sign{filled(64), metaIdBytes(someMeta())}}, "c8825840" + hexRun(64) + "58225820" + digest},
      {"verify", CryptoInput{Verify{filled(2, 'p'), metaIdBytes(someMeta()), filled(3, 's')}},
       "c98342" + hexRun(2, 'p') + "58225820" + digest + "43" + hexRun(3, 's')},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.request), c.bytes) << c.name;
  EXPECT_EQ(metaIdBytes(someMeta()).size(), 34u);
}

// Turns a request into text, so that decoded requests can be compared as strings. The visitor
// needs an overload for each alternative of the variant, or `std::visit` does not compile.
std::string describe(const CryptoInput& r) {
  struct V {
    std::string operator()(const NewPrivateKey&) const { return "NewPrivateKey"; }
    std::string operator()(const PublicKey& p) const { return "PublicKey " + hexOf(p.privKey); }
    std::string operator()(const Sign& s) const { return "Sign " + hexOf(s.sign_privKey) + " " + hexOf(s.sign_data); }
    std::string operator()(const Verify& v) const {
      return "Verify " + hexOf(v.verify_pubKey) + " " + hexOf(v.verify_data) + " " + hexOf(v.verify_sig);
    }
  };
  return std::visit(V{}, r.value);
}

TEST(CryptoRequest, DecodesUnderEverySplit) {
  using namespace codec::testing;
  // A factory rather than one decoder, so the table and the refusal loop each ask for their own.
  auto make = [] { return codec::fmapGetT(describe, decodeCryptoInput()); };
  // The last number of a `yields` row is the count of bytes the decoder uses. For c74201020304
  // that is 4: the tag, the header 42 and two key bytes, with 03 04 left over. c8824101 holds only
  // the first of the two fields announced by 82, so it is unfinished, not wrong.
  checkTable(make, {
                       yields("c680", "NewPrivateKey", 2),
                       yields("c680ff", "NewPrivateKey", 2),
                       yields("c74201020304", "PublicKey 0102", 4),
                       yields("c8824101420203", "Sign 01 0203", 7),
                       yields("c983410141024103", "Verify 01 02 03", 8),
                       needsMore("c8824101"),
                       needsMore("c7"),
                   });
  // Tags of other types, a map, a text and a wrong field count are refused.
  for (const char* bad : {"c580", "ca80", "c7a0", "c76161", "c88141014102", "d90320c680"}) {
    // The valid tags are 6 to 9, so c5 and ca lie just outside on either side. c881 announces one
    // field where Sign has two, and d90320 wraps a valid request in a further tag, 800.
    Bytes input = fromHex(bad);
    auto out = feedChunks(make(), {input});
    EXPECT_FALSE(out.ok()) << bad;
  }
}

// ---- running programs ---------------------------------------------------------------------

const std::string kCipherDir = std::string(ZARN_BINARY_DIR) + "/exe/zarn-cipher-ed25519";

// A directory of stand-in cipher programs put in front of PATH for one test, with the Ed25519
// program's directory behind it.
class Programs {
public:
  // The test's own directory comes first, so its scripts win over programs of the same name. The
  // old PATH stays at the end because the scripts call tools such as `cat` and `head`. An unset
  // PATH counts as empty. PATH belongs to the whole process, so the object must live as long as
  // programs are to be found through it.
  Programs() : oldPath_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (dir.path + ":" + kCipherDir + ":" + oldPath_).c_str(), 1);
  }
  ~Programs() { ::setenv("PATH", oldPath_.c_str(), 1); }
  // A shell script named zarn-cipher-<name>.
  void add(const std::string& name, const std::string& body) {
    std::string path = dir.path + "/zarn-cipher-" + name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A file that doesn't exist reads as an empty string; the tests use this to show that a logging
  // script never ran.
  std::string file(const std::string& name) const {
    std::ifstream in(dir.path + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  realize::testing::TempDir dir;

private:
  std::string oldPath_;
};

TEST(RunCipher, HandsBackExitStatusAndOutputUntouched) {
  Programs progs;
  progs.add("echo", "cat");
  progs.add("three", "cat >/dev/null; exit 3");
  // The doubled backslash leaves \n for the shell's printf to turn into a newline, which must
  // still be in the output.
  progs.add("newline", "cat >/dev/null; printf 'key\\n'");
  // The shell signals itself after writing, so the case covers both the output sent before a
  // signal and the negated code: SIGTERM is 15, hence -15.
  progs.add("term", "cat >/dev/null; printf partial; kill -TERM $$");
  progs.add("count", "wc -c");
  struct Case {
    const char* cipher;
    CryptoInput request;
    int exitCode;
    std::string outputHex;
  } cases[] = {
      {"echo", CryptoInput{NewPrivateKey{}}, 0, "c680"},
      {"echo", CryptoInput{Sign{filled(3), filled(2, 'd')}}, 0, "c882436b6b6b426464"},
      {"three", CryptoInput{NewPrivateKey{}}, 3, ""},
      {"newline", CryptoInput{NewPrivateKey{}}, 0, hexOf(Bytes::copy("key\n"))},
      {"term", CryptoInput{NewPrivateKey{}}, -15, hexOf(Bytes::copy("partial"))},
  };
  for (const Case& c : cases) {
    // The echo cases return the request itself. For Sign with a 3-byte key and 2 data bytes that
    // is c8 82, then 43 and three 6b, then 42 and two 64.
    CipherResult r = runCipher(c.cipher, c.request);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.cipher;
    EXPECT_EQ(hexOf(r.output), c.outputHex) << c.cipher;
  }
  // A request far above what a pipe holds goes through whole.
  CipherResult big = runCipher("count", CryptoInput{PublicKey{filled(1 << 20)}});
  // The key has 1048576 bytes, preceded by one tag byte and a five-byte header (5a and four length
  // bytes), so `wc` counts 1048582. `std::stoul` skips any blanks that `wc` puts before the
  // number.
  EXPECT_EQ(std::stoul(big.output.toString()), std::size_t(1 << 20) + 6);
}

TEST(RunCipher, FailuresEndTheExchangeAndLeaveNothingRunning) {
  Programs progs;
  progs.add("early", "exit 0");  // never reads: a large request meets a closed pipe
  // 17000000 is a little above the bound of 16777216, so the reader must stop before the output
  // ends.
  progs.add("flood", "head -c 17000000 /dev/zero");
  // With `exec`, `sleep` takes over the shell's process, so the program doesn't exit by itself
  // once its output is done. The exchange has to end it; waiting for it would hold the test for
  // 1000 seconds.
  progs.add("flood-stuck", "head -c 17000000 /dev/zero; exec sleep 1000");
  struct Case {
    const char* name;
    // A `std::string` with an explicit length lets the last case carry its zero character; built
    // from a plain C string, "ed\0x" would end after "ed" and pass the name check.
    std::string cipher;
    CryptoInput request;
    std::string failure;  // a part of the failure's message
  } cases[] = {
      {"missing program", "absent", CryptoInput{NewPrivateKey{}}, "zarn-cipher-absent"},
      {"program gone before the request is written", "early", CryptoInput{PublicKey{filled(8 << 20)}},
       "Broken pipe"},
      {"answer above the bound", "flood", CryptoInput{NewPrivateKey{}}, "wrote more than 16777216 bytes"},
      {"answer above the bound, program still running", "flood-stuck", CryptoInput{NewPrivateKey{}},
       "wrote more than 16777216 bytes"},
      {"empty cipher name", "", CryptoInput{NewPrivateKey{}}, "invalid cipher name \"\""},
      {"cipher name with a slash", "../echo", CryptoInput{NewPrivateKey{}}, "invalid cipher name \"../echo\""},
      {"cipher name with a zero", std::string("ed\0x", 4), CryptoInput{NewPrivateKey{}}, "invalid cipher name"},
  };
  for (const Case& c : cases) {
    std::string f = failureOf([&] { runCipher(c.cipher, c.request); });
    EXPECT_NE(f.find(c.failure), std::string::npos) << c.name << ": " << f;
    // Ended programs are collected in the background, so the count below means something only once
    // that work has come to rest.
    jobs::waitReaperIdle();
    EXPECT_EQ(jobs::reaperPending(), 0u) << c.name;
  }
}

TEST(RunCipher, Ed25519ProgramSignsAndVerifies) {
  Programs progs;
  Bytes key = runCipher("ed25519", CryptoInput{NewPrivateKey{}}).output;
  ASSERT_EQ(key.size(), 32u);
  Bytes other = runCipher("ed25519", CryptoInput{NewPrivateKey{}}).output;
  // Two requests must give two different keys, so the program can't be answering with a fixed one.
  EXPECT_NE(hexOf(key), hexOf(other));
  Bytes pub = runCipher("ed25519", CryptoInput{PublicKey{key}}).output;
  EXPECT_EQ(pub.size(), 32u);
  // Deriving the public key again from the same private key must give the same bytes.
  EXPECT_EQ(hexOf(runCipher("ed25519", CryptoInput{PublicKey{key}}).output), hexOf(pub));
  Bytes data = metaIdBytes(someMeta());
  CipherResult sig = runCipher("ed25519", CryptoInput{Sign{key, data}});
  EXPECT_EQ(sig.exitCode, 0);
  EXPECT_EQ(sig.output.size(), 64u);
  std::string flipped = sig.output.toString();
  // Flips one bit of the first byte, the smallest damage that leaves the length at 64.
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  // As long as the real data (34 bytes), so only the content can cause the refusal.
  Bytes otherData = Bytes::copy(std::string(34, 'x'));
  struct Case {
    const char* name;
    Bytes pub, data, sig;
    int exitCode;
  } cases[] = {
      {"valid", pub, data, sig.output, 0},
      {"other data", pub, otherData, sig.output, 1},
      {"damaged signature", pub, data, Bytes::copy(flipped), 1},
      {"short signature", pub, data, sig.output.take(10), 1},
      {"public key of another key", runCipher("ed25519", CryptoInput{PublicKey{other}}).output, data, sig.output, 1},
      {"public key of the wrong length", pub.take(31), data, sig.output, 1},
  };
  // The program answers 1 for each verification it refuses, malformed signatures and public keys
  // included. Status 2, checked below, is what it gives for a malformed private key.
  for (const Case& c : cases)
    EXPECT_EQ(runCipher("ed25519", CryptoInput{Verify{c.pub, c.data, c.sig}}).exitCode, c.exitCode) << c.name;
  // A key of the wrong length is refused with a status of its own and no output.
  CipherResult refused = runCipher("ed25519", CryptoInput{PublicKey{filled(5)}});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(refused.output.empty());
}

// ---- the builtins -------------------------------------------------------------------------

Term bsV(const Bytes& b) { return atomTerm(Atom{Atom::BS{b}}); }
Term metaV(const MetaID& m) { return atomTerm(Atom{Atom::StandaloneMeta{m}}); }

// Applies the arguments one at a time, as a script would, and forces the result. With fewer
// arguments than stages the result is still a function; with all of them the public-key and verify
// builtins run their program here, while the other two give back an action for `runAction`.
Term applyAll(const BuiltinDef& def, const std::vector<Term>& args) {
  Term t = def.value(testEnv());
  for (const Term& a : args) t = applyTerm(t, a);
  return forceTerm(t);
}
// On a term of another shape it records a test failure and returns empty bytes, so the calling
// test goes on instead of reading through a null pointer.
Bytes bytesOf(const Term& t) {
  Term forced = forceTerm(t);
  const auto* a = forced.unMu().attachNode.getIf<TermNode::Atom>();
  const auto* bs = a ? std::get_if<Atom::BS>(&a->atom.v) : nullptr;
  if (!bs) {
    ADD_FAILURE() << "not a byte string: " << display(t);
    return Bytes();
  }
  return bs->bytes;
}

// Each argument already taken shows as one underscore, and every case stops short of the last
// argument. The name "x" has no script behind it, so a stage that started the program too early
// would fail here.
TEST(CryptoBuiltins, StagesCarryTheirLabels) {
  session([] {
    struct Case {
      const BuiltinDef& def;
      const char* record;
      std::vector<Term> args;
      const char* label;
    } cases[] = {
        {cryptoPublicKeyBuiltin(), "builtin:cryptoPublicKey", {}, "<!cryptoPublicKey>"},
        {cryptoPublicKeyBuiltin(), "builtin:cryptoPublicKey", {textV("x")}, "<!cryptoPublicKey _>"},
        {cryptoNewPrivateKeyBuiltin(), "builtin:cryptoNewPrivateKey", {}, "<!cryptoNewPrivateKey>"},
        {cryptoSignBuiltin(), "builtin:cryptoSign", {textV("x"), bsV(filled(1))}, "<!cryptoSign _ _>"},
        {cryptoVerifyBuiltin(), "builtin:cryptoVerify", {textV("x"), bsV(filled(1))}, "<!cryptoVerify _ _>"},
        {cryptoVerifyBuiltin(), "builtin:cryptoVerify", {textV("x"), bsV(filled(1)), metaV(someMeta())},
         "<!cryptoVerify _ _ _>"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(c.def.label.str(), c.record);
      EXPECT_EQ(functionLabel(applyAll(c.def, c.args)), c.label) << c.record;
    }
  });
}

TEST(CryptoBuiltins, MismatchedArgumentsAreErrorValuesAndStartNothing) {
  Programs progs;
  // Appends a line at each start, so a program run despite a bad argument leaves a trace.
  progs.add("log", "cat >/dev/null; echo ran >> " + progs.dir.path + "/log");
  session([&] {
    auto untouched = std::make_shared<int>(0);
    // A term that counts its evaluations, placed after the mismatched argument in some cases: the
    // count must stay 0, since a refused stage must not evaluate what follows.
    Term never = countedV(untouched, intV(1));
    struct Case {
      const char* name;
      const BuiltinDef& def;
      std::vector<Term> args;
      // The two error forms differ by what was found: an atom of the wrong kind, such as a number
      // for a text, gives InvalidAtomShape, while a value that is no atom, such as a list, gives
      // InvalidShape with the atom pattern nested inside.
      const char* shape;
    } cases[] = {
        {"number as cipher", cryptoPublicKeyBuiltin(), {intV(3), never}, "InvalidAtomShape (Some StringPattern)"},
        {"text as key", cryptoPublicKeyBuiltin(), {textV("log"), textV("k")}, "InvalidAtomShape (Some ByteStringPattern)"},
        {"list as cipher", cryptoNewPrivateKeyBuiltin(), {listV({})}, "InvalidShape (Some (AtomPattern StringPattern))"},
        {"text as metadata", cryptoSignBuiltin(), {textV("log"), bsV(filled(1)), textV("m")},
         "InvalidAtomShape (Some MetaIDPattern)"},
        {"list as metadata", cryptoVerifyBuiltin(), {textV("log"), bsV(filled(1)), listV({}), never},
         "InvalidShape (Some (AtomPattern MetaIDPattern))"},
        {"text as signature", cryptoVerifyBuiltin(), {textV("log"), bsV(filled(1)), metaV(someMeta()), textV("s")},
         "InvalidAtomShape (Some ByteStringPattern)"},
    };
    for (const Case& c : cases) {
      TermError e = errorOf(applyAll(c.def, c.args));
      EXPECT_EQ(shapeText(e), c.shape) << c.name;
      EXPECT_EQ(e.depth, 0) << c.name;
    }
    EXPECT_EQ(*untouched, 0);
  });
  // Empty because the script never created its log.
  EXPECT_EQ(progs.file("log"), "");
}

TEST(CryptoBuiltins, AnswersComeFromTheProgramAtTheRightMoment) {
  Programs progs;
  std::string log = progs.dir.path + "/log";
  // Exits with 7 after writing its answer, so the checks below also show that a nonzero status
  // does not hide the output.
  progs.add("count", "cat >/dev/null; echo ran >> " + log + "; printf answer; exit 7");
  progs.add("fails", "cat >/dev/null; exit 1");
  session([&] {
    // public-key: the output whatever the status, once per application.
    Term pk = applyAll(cryptoPublicKeyBuiltin(), {textV("count"), bsV(filled(4))});
    EXPECT_EQ(bytesOf(pk).toString(), "answer");
    EXPECT_EQ(bytesOf(pk).toString(), "answer");
    // One line after two reads: the program ran when the application was forced, and reading the
    // result again does not start it anew.
    EXPECT_EQ(progs.file("log"), "ran\n");

    // The actions start nothing until run, and again at every run.
    Term newKey = applyAll(cryptoNewPrivateKeyBuiltin(), {textV("count")});
    Term sign = applyAll(cryptoSignBuiltin(), {textV("count"), bsV(filled(4)), metaV(someMeta())});
    EXPECT_EQ(actionLabel(newKey), "new private key");
    EXPECT_EQ(actionLabel(sign), "sign");
    // Still the single line from public-key, although both actions are now built and their labels
    // read.
    EXPECT_EQ(progs.file("log"), "ran\n");
    EXPECT_EQ(bytesOf(runAction(newKey)).toString(), "answer");
    EXPECT_EQ(bytesOf(runAction(newKey)).toString(), "answer");
    EXPECT_EQ(bytesOf(runAction(sign)).toString(), "answer");
    // Four lines in all: one from public-key, two from running `newKey` twice and one from `sign`.
    EXPECT_EQ(progs.file("log"), "ran\nran\nran\nran\n");

    // The verdict is the exit status alone.
    Term args[] = {bsV(filled(1)), metaV(someMeta()), bsV(filled(1))};
    // The script exits with 1 and prints nothing, and that is a verdict here, not an error.
    EXPECT_EQ(display(applyAll(cryptoVerifyBuiltin(), {textV("fails"), args[0], args[1], args[2]})), "(<Invalid> )");
  });
}

TEST(CryptoBuiltins, SignAndVerifyWithEd25519) {
  Programs progs;
  session([&] {
    // Scripts reach the builtins by name.
    EXPECT_EQ(bytesOf(runAction(evalScript("!io-new-private-key \"ed25519\""))).size(), 32u);
    // The results go on as terms, unconverted: the key an action yields must itself match the byte
    // string pattern of the next builtin.
    Term key = runAction(applyAll(cryptoNewPrivateKeyBuiltin(), {textV("ed25519")}));
    Term pub = applyAll(cryptoPublicKeyBuiltin(), {textV("ed25519"), key});
    Term sig = runAction(applyAll(cryptoSignBuiltin(), {textV("ed25519"), key, metaV(someMeta())}));
    MetaID other = someMeta();
    // Changing a single digest bit must turn the verdict, which shows that the signature covers
    // the metadata id.
    other.digest.bytes[0] ^= 1;
    EXPECT_EQ(display(applyAll(cryptoVerifyBuiltin(), {textV("ed25519"), pub, metaV(someMeta()), sig})), "(<Valid> )");
    EXPECT_EQ(display(applyAll(cryptoVerifyBuiltin(), {textV("ed25519"), pub, metaV(other), sig})), "(<Invalid> )");
  });
}

TEST(CryptoBuiltins, ExchangeFailuresEndTheEvaluation) {
  Programs progs;
  session([&] {
    EXPECT_THROW(applyAll(cryptoPublicKeyBuiltin(), {textV("absent"), bsV(filled(1))}), std::system_error);
    // The empty text passes the string pattern, so it is refused only inside `runCipher`, as an
    // exception and not as an error value.
    EXPECT_THROW(applyAll(cryptoPublicKeyBuiltin(), {textV(""), bsV(filled(1))}), CipherError);
    // Building the action succeeds even though no such program exists; the failure appears only
    // when it runs.
    Term action = applyAll(cryptoNewPrivateKeyBuiltin(), {textV("absent")});
    EXPECT_THROW(runAction(action), std::system_error);
  });
}

}  // namespace
}  // namespace zarn::script
