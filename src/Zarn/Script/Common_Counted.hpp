// A one-word handle on a heap cell that carries its own count: copies share the cell, and the
// last handle dropped deletes it. The count is atomic, so that handles may be copied and dropped
// on any thread. The cell type has a member `std::atomic<std::size_t> count` that starts at 1.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace zarn::script {

template <class Cell>
class Counted {
public:
  Counted() noexcept = default;
  // Takes over a freshly made cell, whose count is 1.
  explicit Counted(Cell* adopted) noexcept : cell_(adopted) {}
  Counted(const Counted& o) noexcept : cell_(o.cell_) {
    if (cell_) cell_->count.fetch_add(1, std::memory_order_relaxed);
  }
  Counted(Counted&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  Counted& operator=(Counted o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  ~Counted() {
    if (cell_ && cell_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cell_;
  }

  Cell* get() const noexcept { return cell_; }
  Cell* operator->() const noexcept { return cell_; }
  explicit operator bool() const noexcept { return cell_ != nullptr; }

private:
  Cell* cell_ = nullptr;
};

}  // namespace zarn::script
