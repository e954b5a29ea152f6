#include "src/Zarn/Script/Common_Stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <vector>

namespace zarn::script {

namespace {

struct ThreadStart {
  const std::function<void()>* body;
  char* stackLow;
  std::exception_ptr failure;
  // A parked run's: released once the outcome is in place. Shared, because the thread still
  // holds it after the caller has gone on (and `ThreadStart` with it).
  std::shared_ptr<std::binary_semaphore> handedBack;
};

// The low end of the large stack this thread runs on, if it is a large-stack thread.
thread_local char* tStackLow = nullptr;

// How much less than it asked for a computation may get when it runs on the calling thread's
// stack instead of a new one: the frames of the run that started there.
constexpr std::size_t kHereSlackBytes = std::size_t(1) << 20;

void* runBody(void* p) {
  auto* start = static_cast<ThreadStart*>(p);
  tStackLow = start->stackLow;
  try {
    (*start->body)();
  } catch (...) {
    start->failure = std::current_exception();
  }
  if (start->handedBack) {
    std::shared_ptr<std::binary_semaphore> handedBack = start->handedBack;
    handedBack->release();  // `start` may be gone from here on
    for (;;) ::pause();
  }
  return nullptr;
}

// A reserved stack: an inaccessible guard at the low end (overflowing the stack faults there
// instead of running into whatever is mapped below) and the stack itself above it.
struct StackMapping {
  void* base = nullptr;
  std::size_t total = 0;  // guard and stack
  std::size_t stack = 0;
  char* low() const { return static_cast<char*>(base) + (total - stack); }
};

constexpr std::size_t kGuardBytes = std::size_t(64) << 10;
// Stacks kept for the next run, and how much of each stays mapped in. Evaluation uses the top
// of its stack, so a run after the first finds those pages in place instead of faulting each
// in again; deeper pages go back to the system when a run ends.
constexpr std::size_t kKeptStacks = 2;
constexpr std::size_t kKeptResidentBytes = std::size_t(8) << 20;
// The top of a stack that stays in ordinary pages (see takeStack).
constexpr std::size_t kOrdinaryTopBytes = std::size_t(2) << 20;

struct StackCache {
  std::mutex mutex;
  std::vector<StackMapping> free;
};
StackCache& stackCache() {
  static StackCache* cache = new StackCache;  // never destroyed: threads may end after exit starts
  return *cache;
}

std::size_t pageRounded(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(bytes, PTHREAD_STACK_MIN) + page - 1) / page * page;
}

StackMapping takeStack(std::size_t stackBytes) {
  const std::size_t stack = pageRounded(stackBytes);
  {
    StackCache& cache = stackCache();
    std::lock_guard lock(cache.mutex);
    auto it = std::find_if(cache.free.begin(), cache.free.end(), [&](const StackMapping& m) { return m.stack == stack; });
    if (it != cache.free.end()) {
      StackMapping m = *it;
      cache.free.erase(it);
      return m;
    }
  }
  StackMapping m{nullptr, stack + kGuardBytes, stack};
  // Address space only: pages are committed as the stack first reaches them.
  m.base = ::mmap(nullptr, m.total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m.base == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "large-stack thread");
  if (::mprotect(m.base, kGuardBytes, PROT_NONE) != 0) {
    int e = errno;
    ::munmap(m.base, m.total);
    throw std::system_error(e, std::generic_category(), "large-stack thread");
  }
  // The stack in huge pages where the kernel has them, but for its first 2 MiB: a deep
  // evaluation otherwise takes a fault per 4 KiB of stack (about 1,300 for 10,000 nested
  // bindings), while a shallow one, which is most, uses a few hundred KiB and would hold a
  // whole huge page for them. A stack is used from the top down without gaps, so a deep run
  // holds at most one partly used huge page more. Only advice: without huge pages the stack is
  // as before.
  if (m.stack > kOrdinaryTopBytes) ::madvise(m.low(), m.stack - kOrdinaryTopBytes, MADV_HUGEPAGE);
  return m;
}

// After the thread that ran on `m` has been joined.
void giveBackStack(const StackMapping& m) {
  const std::size_t kept = std::min(m.stack, kKeptResidentBytes);
  if (m.stack > kept && ::madvise(m.low(), m.stack - kept, MADV_DONTNEED) != 0) {
    ::munmap(m.base, m.total);
    return;
  }
  {
    StackCache& cache = stackCache();
    std::lock_guard lock(cache.mutex);
    if (cache.free.size() < kKeptStacks) {
      cache.free.push_back(m);
      return;
    }
  }
  ::munmap(m.base, m.total);
}

// Whether the calling thread is a large-stack thread with room for a run of `stackBytes`.
bool roomHere(std::size_t stackBytes) {
  if (!tStackLow) return false;
  // The frame address is the real stack even where a sanitizer moves locals elsewhere.
  auto* here = static_cast<char*>(__builtin_frame_address(0));
  const std::size_t wanted = pageRounded(stackBytes);
  return here > tStackLow && static_cast<std::size_t>(here - tStackLow) + std::min(kHereSlackBytes, wanted / 16) >= wanted;
}

// A large-stack thread that runs the bodies one calling thread hands it, one at a time.
class KeptWorker {
public:
  explicit KeptWorker(std::size_t stackBytes) : stack_(takeStack(stackBytes)) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
      rc = pthread_attr_setstack(&attr, stack_.low(), stack_.stack);
      if (rc == 0) rc = pthread_create(&thread_, &attr, &KeptWorker::main, this);
      pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
      giveBackStack(stack_);
      throw std::system_error(rc, std::generic_category(), "large-stack thread");
    }
  }
  ~KeptWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    pthread_join(thread_, nullptr);
    giveBackStack(stack_);
  }
  KeptWorker(const KeptWorker&) = delete;
  KeptWorker& operator=(const KeptWorker&) = delete;

  std::size_t stackBytes() const { return stack_.stack; }

  void run(const std::function<void()>& body) {
    std::exception_ptr failure;
    {
      std::unique_lock lock(mutex_);
      body_ = &body;
      failure_ = nullptr;
      wake_.notify_one();
      done_.wait(lock, [this] { return body_ == nullptr; });
      failure = std::move(failure_);
    }
    if (failure) std::rethrow_exception(failure);
  }

private:
  static void* main(void* p) {
    auto* self = static_cast<KeptWorker*>(p);
    tStackLow = self->stack_.low();
    std::unique_lock lock(self->mutex_);
    for (;;) {
      self->wake_.wait(lock, [self] { return self->body_ != nullptr || self->stopping_; });
      if (self->body_ == nullptr) return nullptr;
      const std::function<void()>* body = self->body_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*body)();
      } catch (...) {
        failure = std::current_exception();
      }
      self->trimStack();
      lock.lock();
      self->failure_ = std::move(failure);
      self->body_ = nullptr;
      self->done_.notify_one();
    }
  }
  // Gives the pages below the kept top back, as a kept stack's are when its thread ends. Called
  // on the worker itself, whose frames lie in the top.
  void trimStack() {
    const std::size_t kept = std::min(stack_.stack, kKeptResidentBytes);
    if (stack_.stack > kept) ::madvise(stack_.low(), stack_.stack - kept, MADV_DONTNEED);
  }

  StackMapping stack_;
  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void()>* body_ = nullptr;
  std::exception_ptr failure_;
  bool stopping_ = false;
};

thread_local std::unique_ptr<KeptWorker> tKeptWorker;

}  // namespace

void runOnKeptLargeStack(const std::function<void()>& body, std::size_t stackBytes) {
  if (roomHere(stackBytes)) {
    body();
    return;
  }
  if (!tKeptWorker) tKeptWorker = std::make_unique<KeptWorker>(stackBytes);
  if (tKeptWorker->stackBytes() != pageRounded(stackBytes)) {
    runOnNewLargeStack(body, stackBytes);
    return;
  }
  tKeptWorker->run(body);
}

void runOnLargeStack(const std::function<void()>& body, std::size_t stackBytes) {
  if (roomHere(stackBytes)) {
    body();
    return;
  }
  runOnNewLargeStack(body, stackBytes);
}

void runOnNewLargeStack(const std::function<void()>& body, std::size_t stackBytes, ThreadEnd end) {
  StackMapping stack = takeStack(stackBytes);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) {
    giveBackStack(stack);
    throw std::system_error(rc, std::generic_category(), "large-stack thread");
  }
  int rc = pthread_attr_setstack(&attr, stack.low(), stack.stack);
  ThreadStart start{&body, stack.low(), nullptr,
                    end == ThreadEnd::Parked ? std::make_shared<std::binary_semaphore>(0) : nullptr};
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, runBody, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    giveBackStack(stack);
    throw std::system_error(rc, std::generic_category(), "large-stack thread");
  }
  if (start.handedBack) {
    pthread_detach(thread);
    start.handedBack->acquire();
  } else {
    pthread_join(thread, nullptr);
    giveBackStack(stack);
  }
  if (start.failure) std::rethrow_exception(start.failure);
}

}  // namespace zarn::script
