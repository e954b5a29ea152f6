#include "src/Data/VORL/SourceTreeDisk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zarn::vorl {
namespace {

using Mode = FileUse::Mode;

// What a file's registrations allow, step by step: any number of readers or one writer, each
// file by itself (the same inode on another device is another file), and a file let go by all
// its users free again.
TEST(FileUse, ReadersShareAFileAndAWriterHasItAlone) {
  struct Step {
    int file;  // index into the files below
    Mode mode;
    bool granted;
  };
  const std::pair<dev_t, ino_t> files[] = {{7001, 42}, {7002, 42}, {7001, 43}};
  struct Case {
    const char* what;
    std::vector<Step> steps;  // all held until the case ends
  };
  const Case cases[] = {
      {"readers share", {{0, Mode::Read, true}, {0, Mode::Read, true}, {0, Mode::Read, true}}},
      {"a writer after a reader", {{0, Mode::Read, true}, {0, Mode::Write, false}}},
      {"a reader after a writer", {{0, Mode::Write, true}, {0, Mode::Read, false}}},
      {"two writers", {{0, Mode::Write, true}, {0, Mode::Write, false}}},
      {"other files are free",
       {{0, Mode::Write, true}, {1, Mode::Write, true}, {2, Mode::Read, true}, {2, Mode::Write, false}}},
  };
  for (const Case& c : cases) {
    std::vector<FileUse> held(c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(FileUse::acquire(files[s.file].first, files[s.file].second, s.mode, held[i]), s.granted)
          << c.what << ", step " << i;
    }
    held.clear();
    for (const auto& [dev, ino] : files) {
      FileUse w;
      EXPECT_TRUE(FileUse::acquire(dev, ino, Mode::Write, w)) << c.what << ": free again once let go";
    }
  }
}

// Many files in use at once, held and let go in any order, each keep their own registration.
TEST(FileUse, ManyFilesInUseAtOnceKeepTheirOwnState) {
  constexpr int kFiles = 3000;
  std::vector<FileUse> writers(kFiles), readers(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    const auto ino = static_cast<ino_t>(1000000 + 7 * i);
    if (i % 2 == 0)
      ASSERT_TRUE(FileUse::acquire(9001, ino, Mode::Write, writers[i]));
    else
      ASSERT_TRUE(FileUse::acquire(9001, ino, Mode::Read, readers[i]));
  }
  // Let go of every third, from the end.
  for (int i = kFiles - 1; i >= 0; --i)
    if (i % 3 == 0) {
      writers[i].release();
      readers[i].release();
    }
  for (int i = 0; i < kFiles; ++i) {
    const auto ino = static_cast<ino_t>(1000000 + 7 * i);
    FileUse r, w;
    const bool free = i % 3 == 0, written = !free && i % 2 == 0;
    EXPECT_EQ(FileUse::acquire(9001, ino, Mode::Read, r), !written) << i;
    r.release();
    EXPECT_EQ(FileUse::acquire(9001, ino, Mode::Write, w), free) << i;
  }
}

// Threads taking up and letting go files of their own never see a file another thread writes.
TEST(FileUse, ThreadsNeverShareAFileBeingWritten) {
  constexpr int kThreads = 4, kRounds = 20000;
  std::atomic<int> wrongly{0};
  FileUse written;
  ASSERT_TRUE(FileUse::acquire(9002, 5, Mode::Write, written));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        FileUse mine, other;
        if (!FileUse::acquire(9002, static_cast<ino_t>(100 + t * kRounds + r % 64), Mode::Write, mine)) ++wrongly;
        if (FileUse::acquire(9002, 5, r % 2 == 0 ? Mode::Read : Mode::Write, other)) ++wrongly;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrongly.load(), 0);
}

}  // namespace
}  // namespace zarn::vorl
