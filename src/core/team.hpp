// A small team of threads that run the same task together, and the number
// of threads the solver uses by default.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ibp {

// The threads the solver may use, read from the IBP_SOLVER_NUM_THREADS
// environment variable and the processors this process may run on.
struct ThreadSetting {
  enum class Use {
    unset,         // no setting: the usable processors, at most 8
    taken,         // a positive integer within the usable processors
    not_positive,  // not a positive integer: ignored, as when unset
    capped,        // more than the usable processors (or 64): capped
  };
  unsigned threads = 1;     // the number of threads to use
  Use use = Use::unset;
  unsigned processors = 1;  // the processors this process may run on
  std::string text;         // the setting as given, when set
};

// The setting is read at each call: a positive integer, in decimal, is taken
// up to the usable processors (and at most 64, since each thread holds a
// dense row of the system's size); anything else falls back to the usable
// processors, at most 8. Tells the caller which case applied, so that a
// setting that was not taken as given can be reported.
ThreadSetting thread_setting();

// thread_setting().threads.
unsigned default_threads();

// Whether an allocation can fail in this process rather than the system
// stopping it when memory runs out: under a limit on its address space or
// data size, or where the system commits no more memory than it has.
bool allocations_may_fail();

// Asks the system to back the memory [data, data + bytes) with pages now,
// where it can (whole pages inside the range; nothing happens elsewhere).
// Memory that several threads are about to fill is faulted in by them
// together this way, each its own part, and in fewer steps than page by
// page as it is first written.
void prefault(void* data, std::size_t bytes);

// The caller and size() - 1 helper threads, started with the team and
// stopped when it goes. run(task) calls task(member) on every member, the
// caller being member 0, and returns when all have finished; an exception
// thrown by any member is rethrown by run.
//
// Where allocations may fail, the team has no helpers: a new thread needs
// memory of its own to throw its first exception, and without it the
// process is ended instead of the error being reported. The caller reports
// running out of memory as usual.
class Team {
 public:
  explicit Team(unsigned size) {
    if (allocations_may_fail()) return;
    // Reserved first, so that no started thread is left unjoined by a
    // failed allocation; a thread that cannot be started leaves a smaller
    // team.
    helpers_.reserve(size > 0 ? size - 1 : 0);
    try {
      for (unsigned member = 1; member < size; ++member)
        helpers_.emplace_back([this, member] { serve(member); });
    } catch (const std::system_error&) {
    }
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  ~Team() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  void run(const std::function<void(unsigned)>& task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      ++round_;
      pending_ = helpers_.size();
      error_ = nullptr;
    }
    start_.notify_all();
    std::exception_ptr own;
    try {
      task(0);
    } catch (...) {
      own = std::current_exception();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    if (own) std::rethrow_exception(own);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void serve(unsigned member) {
    // Takes this thread's exception state now, while memory is at hand,
    // rather than when an exception is thrown.
    (void)std::uncaught_exceptions();
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(unsigned)>* task = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
        task = task_;
      }
      std::exception_ptr error;
      try {
        (*task)(member);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (error && !error_) error_ = error;
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* task_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t pending_ = 0;
  std::exception_ptr error_;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace ibp
