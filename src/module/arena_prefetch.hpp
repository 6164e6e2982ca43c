// Faulting in the pages of the interpreter's object arenas ahead of time
// while a large result is written.
#pragma once

#include <Python.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "team.hpp"

namespace ibp_module {

// The interpreter's object allocator takes its memory in arenas of fresh
// pages, and the first write to each page is a page fault that costs a few
// microseconds of kernel time: for a result of a million terms that is more
// than a tenth of a second, as much as creating its objects. While an
// ArenaPrefetch is alive, each time the allocator needs a new arena the next
// ones are asked for at once, and a helper thread faults their pages in
// while the calling thread goes on filling the current one. Every arena
// comes from and goes back to the arena allocator that was installed
// before, which is restored when the ArenaPrefetch goes.
//
// Must be created and destroyed with the interpreter held, and no other
// arena allocator may be installed meanwhile. The helper starts when a
// second new arena is needed, so writing a result that fits in the arenas
// at hand, or in one more, costs no thread. No helper is started where the
// solver is to use one thread, or where an allocation can fail rather than
// the system stopping the process (see ibp::Team); the allocator then
// behaves exactly as without an ArenaPrefetch.
//
// Python code that runs while the result is written (a signal handler)
// may let other threads run, which may write results of their own. So that
// their ArenaPrefetch never takes this one for the allocator before it,
// Python code is only run inside a Suspension of the ArenaPrefetch of the
// thread, which puts the previous allocator back meanwhile.
class ArenaPrefetch {
 public:
  ArenaPrefetch() : outer_(current_) {
    PyObject_GetArenaAllocator(&previous_);
    install();
    current_ = this;
  }
  ArenaPrefetch(const ArenaPrefetch&) = delete;
  ArenaPrefetch& operator=(const ArenaPrefetch&) = delete;
  ~ArenaPrefetch() {
    current_ = outer_;
    PyObject_SetArenaAllocator(&previous_);
    if (helper_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      wake_.notify_one();
      helper_.join();
    }
    for (std::size_t i = taken_; i < ahead_.size(); ++i)
      previous_.free(previous_.ctx, ahead_[i].first, ahead_[i].second);
  }

  // Puts the previous allocator back while it lives, when this thread is
  // writing a result with an ArenaPrefetch.
  class Suspension {
   public:
    Suspension() : prefetch_(current_) {
      if (prefetch_ != nullptr) PyObject_SetArenaAllocator(&prefetch_->previous_);
    }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;
    ~Suspension() {
      if (prefetch_ != nullptr) prefetch_->install();
    }

   private:
    ArenaPrefetch* prefetch_;
  };

 private:
  void install() {
    PyObjectArenaAllocator mine{this, &alloc, &release};
    PyObject_SetArenaAllocator(&mine);
  }

  // Arenas asked for ahead of need: enough for the helper to keep ahead
  // of the writer, which fills an arena in about the time the helper
  // takes to fault one in.
  static constexpr std::size_t kAhead = 2;

  // Called by the object allocator (from C: nothing may be thrown).
  static void* alloc(void* ctx, std::size_t size) noexcept {
    auto* const self = static_cast<ArenaPrefetch*>(ctx);
    void* out = nullptr;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->taken_ < self->ahead_.size() && self->ahead_[self->taken_].second == size)
        out = self->ahead_[self->taken_++].first;
    }
    if (out == nullptr) out = self->previous_.alloc(self->previous_.ctx, size);
    // A result that needs a second new arena is large enough to pay for
    // the helper; one that fits in a single new arena is not.
    if (out != nullptr && ++self->requests_ >= 2 && self->start_helper()) self->ask_ahead(size);
    return out;
  }

  static void release(void* ctx, void* ptr, std::size_t size) noexcept {
    auto* const self = static_cast<ArenaPrefetch*>(ctx);
    self->previous_.free(self->previous_.ctx, ptr, size);
  }

  // True when the helper runs, starting it on the first call.
  bool start_helper() noexcept {
    if (helper_.joinable()) return true;
    if (tried_) return false;
    tried_ = true;
    try {
      if (ibp::default_threads() < 2 || ibp::allocations_may_fail()) return false;
      helper_ = std::thread([this] { serve(); });
      return true;
    } catch (...) {
      return false;
    }
  }

  // Keeps kAhead arenas of `size` bytes asked for and handed to the helper.
  void ask_ahead(std::size_t size) noexcept {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ahead_.size() - taken_ >= kAhead) return;
      }
      void* const next = previous_.alloc(previous_.ctx, size);
      if (next == nullptr) return;
      try {
        std::lock_guard<std::mutex> lock(mutex_);
        ahead_.emplace_back(next, size);
      } catch (...) {
        previous_.free(previous_.ctx, next, size);
        return;
      }
      wake_.notify_one();
    }
  }

  // The helper: faults in each arena handed to it, in order. An arena may
  // be in use already when its turn comes; faulting pages in leaves their
  // contents as they are.
  void serve() {
    std::size_t done = 0;
    for (;;) {
      std::pair<void*, std::size_t> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || done < ahead_.size(); });
        if (stop_) return;
        next = ahead_[done++];
      }
      // In steps, so that the writer's own requests for address space wait
      // for no more than one step.
      constexpr std::size_t kStep = std::size_t{64} << 10;
      auto* const base = static_cast<unsigned char*>(next.first);
      for (std::size_t at = 0; at < next.second; at += kStep)
        ibp::prefault(base + at, std::min(kStep, next.second - at));
    }
  }

  PyObjectArenaAllocator previous_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool tried_ = false;
  std::size_t requests_ = 0;
  // Arenas asked for ahead, in order; those before taken_ are in use.
  std::vector<std::pair<void*, std::size_t>> ahead_;
  std::size_t taken_ = 0;
  std::thread helper_;
  // The ArenaPrefetch of the result this thread writes, and the one of the
  // result it wrote before this one began (a handler can write a result
  // while another is written).
  static inline thread_local ArenaPrefetch* current_ = nullptr;
  ArenaPrefetch* outer_;
};

}  // namespace ibp_module
