// A way for the caller to stop a long computation from outside.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace ibp {

// The computation counts its work with tick(); every so much work the clock
// is read, and when kInterval has passed since the last poll, the caller's
// poll function is called. A poll that wants the computation to end throws,
// and its exception leaves the computation like any other (everything is
// held by objects that free it). A default Interrupt never polls, and its
// tick() costs a subtraction and a branch.
//
// tick() and check() belong to the thread that made the Interrupt. Helper
// threads that share the work look at stopped() instead, which turns true
// once a poll has thrown, and return early so that the caller's thread can
// pass the exception on.
class Interrupt {
 public:
  // Called with `context`; throws to stop the computation.
  using Poll = void (*)(void* context);

  static constexpr std::chrono::milliseconds kInterval{30};

  Interrupt() = default;
  Interrupt(Poll poll, void* context)
      : poll_(poll), context_(context), left_(kWorkPerClock), last_(std::chrono::steady_clock::now()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Counts `work` units of work: about one field multiply-add or one term
  // copied each.
  void tick(std::uint64_t work = 1) {
    left_ -= static_cast<std::int64_t>(work);
    if (left_ <= 0) check();
  }

  // Reads the clock now, and polls when it is time.
  void check() {
    if (poll_ == nullptr) {
      left_ = kNever;
      return;
    }
    left_ = kWorkPerClock;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kInterval) return;
    poll();
    last_ = std::chrono::steady_clock::now();
  }

  // Polls now, whatever the time.
  void poll() {
    if (poll_ == nullptr) return;
    try {
      poll_(context_);
    } catch (...) {
      stopped_.store(true, std::memory_order_relaxed);
      throw;
    }
  }

  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  // Work between two readings of the clock: well under a millisecond of
  // multiply-adds, while reading the clock costs some tens of nanoseconds.
  static constexpr std::int64_t kWorkPerClock = std::int64_t{1} << 16;
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  Poll poll_ = nullptr;
  void* context_ = nullptr;
  std::int64_t left_ = kNever;
  std::chrono::steady_clock::time_point last_{};
  std::atomic<bool> stopped_{false};
};

// An Interrupt given by pointer, or one that never polls when none is.
class InterruptRef {
 public:
  explicit InterruptRef(Interrupt* given) : ref_(given != nullptr ? *given : own_) {}
  InterruptRef(const InterruptRef&) = delete;
  InterruptRef& operator=(const InterruptRef&) = delete;
  Interrupt& operator*() const { return ref_; }
  Interrupt* operator->() const { return &ref_; }

 private:
  Interrupt own_;
  Interrupt& ref_;
};

}  // namespace ibp
