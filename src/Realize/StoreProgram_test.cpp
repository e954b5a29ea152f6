#include "src/Realize/StoreProgram.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "jobs/Async.hpp"
#include "jobs/Process.hpp"
#include "jobs/ProcessTesting.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

using namespace testing;
namespace fs = std::filesystem;

Store store(const std::string& program = kProgram) { return programStore(program); }

vorl::MetaID putMeta(const Store& s, const std::string& v) {
  return s.storeMeta.assocPut(blobWriter(bytesOf(v)));
}
std::string getMeta(const Store& s, const vorl::MetaID& id) {
  return textOf(s.storeMeta.assocGet(id, blobDecoder()));
}
void putNamed(const Store& s, const std::string& name, const std::string& v) {
  s.storePutByName(name, blobWriter(bytesOf(v)));
}

TEST(ProgramStore, PutThenGetInEveryAreaAndByName) {
  StandIn fake;
  Store s = store();
  auto plan = s.storePlan.assocPut(blobWriter(bytesOf("a plan")));
  // blobWriter cuts the payload at 1000 bytes, so these 9000 bytes reach the sink as one header
  // and nine pieces.
  auto tree = s.storeTree.assocPut(blobWriter(bytesOf(std::string(9000, 't'))));
  auto meta = putMeta(s, "meta");
  // The id is the digest of the encoded value, not of the bare text: "a plan" is hashed as the
  // CBOR header byte 0x46 (byte string, length 6) followed by its six characters.
  EXPECT_EQ(plan.digest, vorl::sha256Of(std::string_view(encodingOf("a plan"))));
  EXPECT_EQ(textOf(s.storePlan.assocGet(plan, blobDecoder())), "a plan");
  EXPECT_EQ(textOf(s.storeTree.assocGet(tree, blobDecoder())), std::string(9000, 't'));
  EXPECT_EQ(getMeta(s, meta), "meta");
  EXPECT_TRUE(fs::exists(fake.dir + "/tree/" + vorl::encodeBase64Text(tree.digest)));

  const std::string name = "with blanks/and slashes";
  putNamed(s, name, "named");
  EXPECT_EQ(textOf(s.storeGetByName(name, blobDecoder())), "named");
  // The log has one bracketed argument per line and a blank line after each call, so a name split
  // at its blanks would not match. A put into an area passes no id, because the program answers
  // with it; a put by name passes the name.
  const std::string log = fake.argsLog();
  EXPECT_NE(log.find("[plan]\n[put]\n\n"), std::string::npos);
  EXPECT_NE(log.find("[plan]\n[get]\n[" + vorl::encodeBase64Text(plan.digest) + "]\n\n"), std::string::npos);
  EXPECT_NE(log.find("[by-name]\n[put]\n[" + name + "]\n\n"), std::string::npos);
  EXPECT_NE(log.find("[by-name]\n[get]\n[" + name + "]\n\n"), std::string::npos);
}

// What an operation ended with: "ok", or the kind of its exception.
template <class F>
std::string outcomeOf(F&& f, std::string* message = nullptr) {
  // The message is set only for InvalidFormat and StoreProgramError and otherwise stays as the
  // caller left it. An exception of another kind passes through and fails the test.
  try {
    f();
    return "ok";
  } catch (const HashMismatchError&) {
    return "HashMismatchError";
  } catch (const InvalidFormat& e) {
    if (message) *message = e.message;
    return "InvalidFormat";
  } catch (const StoreProgramError& e) {
    if (message) *message = e.message;
    return "StoreProgramError";
  } catch (const std::system_error&) {
    return "system_error";
  }
}

TEST(ProgramStore, MisbehavingPutsFail) {
  struct Case {
    const char* mode;
    std::string value;
    std::string want;
    std::string message;
  };
  const std::string big(256 * 1024, 'b');  // more than a pipe holds: the writes must fail
  const Case cases[] = {
      {"wrong-id", "v", "HashMismatchError", ""},
      {"no-output", "v", "StoreProgramError", "Process did not produce a valid hash"},
      {"exit-1", "v", "StoreProgramError", "Store program " + kProgram + " exited with status 1"},
      {"early-exit", big, "system_error", ""},
  };
  for (const Case& c : cases) {
    StandIn fake(c.mode);
    Store s = store();
    std::string message;
    EXPECT_EQ(outcomeOf([&] { putMeta(s, c.value); }, &message), c.want) << c.mode;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.mode;
    }
    // putNamed has no id to compare, so only the modes that fail through the exit status or the
    // write are repeated by name, and any failure kind is accepted.
    if (std::string(c.mode) == "exit-1" || std::string(c.mode) == "early-exit") {
      EXPECT_NE(outcomeOf([&] { putNamed(s, "n", c.value); }), "ok") << c.mode;
    }
  }
}

TEST(ProgramStore, GetsCheckWhatTheProgramPrints) {
  struct Case {
    const char* mode;
    bool replaceObject;  // the stand-in holds another object under the id
    std::string want;
  };
  // A get is judged by the value it decodes and its digest. Status 1, which fails a put, therefore
  // still gives "ok" here.
  const Case cases[] = {
      {"ok", false, "ok"},
      {"trailing", false, "ok"},
      {"hold-open", false, "ok"},
      {"exit-1", false, "ok"},
      {"ok", true, "HashMismatchError"},
      {"no-output", false, "InvalidFormat"},
  };
  for (const Case& c : cases) {
    // The put runs in mode "ok" so that the object is stored properly; the case's mode applies to
    // the get alone.
    StandIn fake("ok");
    Store s = store();
    vorl::MetaID id = putMeta(s, "stored");
    // The replacement is itself a well-formed encoding, so decoding succeeds and only the digest
    // can reveal the exchange.
    if (c.replaceObject)
      std::ofstream(fake.dir + "/meta/" + vorl::encodeBase64Text(id.digest), std::ios::binary)
          << encodingOf("another");
    fake.setMode(c.mode);
    std::string message;
    std::string got = outcomeOf([&] { EXPECT_EQ(getMeta(s, id), "stored") << c.mode; }, &message);
    EXPECT_EQ(got, c.want) << c.mode;
    if (c.want == "InvalidFormat") {
      EXPECT_EQ(message, "Reached end-of-input before producing a result");
    }
  }
  StandIn fake("ok");
  Store s = store();
  // An unknown name has no error kind of its own: it ends like the "no-output" case, in the
  // decoder.
  EXPECT_EQ(outcomeOf([&] { s.storeGetByName("never stored", blobDecoder()); }), "InvalidFormat");
}

// An answer without end is read only up to its bound, and the program is ended.
TEST(ProgramStore, FloodingPutAnswerFailsAtItsBound) {
  StandIn fake("flood");
  Store s = store();
  std::string message;
  EXPECT_EQ(outcomeOf([&] { putMeta(s, "v"); }, &message), "StoreProgramError");
  EXPECT_EQ(message, "Store program " + kProgram + " answered a put with more than 64 bytes and no line end");
  // A program still being ended would count as a child, so the check waits for the reaper first.
  jobs::waitReaperIdle();
  EXPECT_TRUE(jobs::testing::noChildren());
}

// Programs that ignore SIGTERM and never exit: every get still returns its object, and once the
// grace period has passed no process and no thread is left.
TEST(ProgramStore, ProgramsThatIgnoreTermLeaveNothingBehind) {
  StandIn fake("ok");
  Store s = store();
  vorl::MetaID id = putMeta(s, "stored");
  fake.setMode("ignore-term");
  // The baseline is taken once the put's program has been dealt with, else its leftovers would
  // raise the counts compared below.
  jobs::waitReaperIdle();
  std::size_t threads = jobs::testing::threadCount();
  std::size_t fds = jobs::testing::openDescriptors();
  // With twenty gets, a thread kept per get would exceed the allowance of one.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(getMeta(s, id), "stored");
  EXPECT_LE(jobs::testing::threadCount(), threads + 1);  // the shared reaper at most
  jobs::waitReaperIdle();
  EXPECT_TRUE(jobs::testing::noChildren());
  (void)jobs::testing::awaitThreadCount(threads);
  EXPECT_EQ(jobs::testing::threadCount(), threads);
  EXPECT_EQ(jobs::testing::openDescriptors(), fds);
}

// A put whose program takes no input and ignores SIGTERM blocks in its write until the thread
// is stopped; the stop ends the put and the program.
TEST(ProgramStore, StopReachesAPutBlockedOnAProgramThatReadsNothing) {
  StandIn fake("deaf");
  Store s = store();
  jobs::MVar<std::string> outcome = jobs::MVar<std::string>::newEmptyMVar();
  jobs::ThreadId t = jobs::forkThread(jobs::MaskingState::Unmasked, [&] {
    try {
      putMeta(s, std::string(1 << 20, 'x'));  // far more than a pipe holds
      outcome.put("returned");
    } catch (const jobs::ThreadKilled&) {
      outcome.put("stopped");
    }
  });
  // The put is blocked once the program has been started and has not read.
  while (fake.argsLog().find("[meta]\n[put]") == std::string::npos) ::usleep(1000);
  jobs::killThread(t);
  // "stopped" shows that ThreadKilled came out of the put itself. Taking the outcome also keeps
  // the locals that the thread uses by reference alive until it has answered.
  EXPECT_EQ(outcome.take(), "stopped");
  jobs::waitReaperIdle();
  EXPECT_TRUE(jobs::testing::noChildren());
}

TEST(ProgramStore, ProgramIsOneExecutableNeverASplitCommand) {
  StandIn fake;
  // Both the directory and the file name contain a blank, so splitting the path at blanks would
  // yield no existing program.
  const std::string spaced = fake.dir + "/bin dir/Fake Store";
  fs::create_directories(fake.dir + "/bin dir");
  fs::copy_file(kProgram, spaced);
  fs::permissions(spaced, fs::perms::owner_all);
  Store s = store(spaced);
  EXPECT_EQ(getMeta(s, putMeta(s, "via spaced path")), "via spaced path");
  Store missing = store(fake.dir + "/no such program");
  // Failing to start the program surfaces as a system_error, unlike a started program that exits
  // with status 1, which gives StoreProgramError.
  EXPECT_EQ(outcomeOf([&] { putMeta(missing, "x"); }), "system_error");
}

}  // namespace
}  // namespace zarn::realize
