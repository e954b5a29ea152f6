// Locked variables: empty or holding one value. Take waits while empty, put waits while full;
// both waits are interruptible (see AsyncThread.hpp). Copies of an MVar share one variable.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "jobs/AsyncThread.hpp"

namespace zarn::jobs {

template <class T>
class MVar {
public:
  static MVar newMVar(T v) {
    MVar m;
    m.s_->value.emplace(std::move(v));
    return m;
  }
  static MVar newEmptyMVar() { return MVar(); }

  // Waits until the variable holds a value, removes it and returns it.
  T take() const {
    std::unique_lock<std::mutex> l(s_->mu);
    waitCondition(s_->cv, l, [this] { return s_->value.has_value(); });
    T v = std::move(*s_->value);
    s_->value.reset();
    s_->cv.notify_all();
    return v;
  }

  // Waits until the variable is empty, then stores v.
  void put(T v) const {
    std::unique_lock<std::mutex> l(s_->mu);
    waitCondition(s_->cv, l, [this] { return !s_->value.has_value(); });
    s_->value.emplace(std::move(v));
    s_->cv.notify_all();
  }

  // A copy of the content without taking it, or nothing when empty.
  std::optional<T> tryRead() const {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->value;
  }

private:
  MVar() : s_(std::make_shared<Shared>()) {}
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace zarn::jobs
