/*
 * Finds how many threads the solver may use, whether an allocation can fail, and backs memory with
 * pages ahead of use. thread_setting() starts from the processors open to this process and lets
 * the environment variable replace the default count. Nothing is kept between calls, so a changed
 * setting or limit shows at the next one.
 */
#include "team.hpp"

#include <algorithm>
#include <cstdlib>

#include <fstream>

#ifdef __linux__
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace ibp {

namespace {

unsigned usable_processors() {
  unsigned n = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) n = static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
  // hardware_concurrency() may return 0 where the count is unknown.
  return std::max(n, 1U);
}

}  // namespace

ThreadSetting thread_setting() {
  constexpr unsigned long kMostSet = 64;
  constexpr unsigned kMostByDefault = 8;
  ThreadSetting out;
  out.processors = usable_processors();
  out.threads = std::min(out.processors, kMostByDefault);
  const char* setting = std::getenv("IBP_SOLVER_NUM_THREADS");
  if (setting == nullptr) return out;
  out.text = setting;
  char* end = nullptr;
  const long n = std::strtol(setting, &end, 10);
  // Text without digits leaves end at its start and "4x" leaves it on the x; both keep the default
  // already in out.threads, as zero and negative numbers do.
  if (end == setting || *end != '\0' || n <= 0) {
    out.use = ThreadSetting::Use::not_positive;
    return out;
  }
  // A number beyond the range of a long reads as the largest long.
  const unsigned long most = std::min<unsigned long>(out.processors, kMostSet);
  if (static_cast<unsigned long>(n) > most) {
    out.use = ThreadSetting::Use::capped;
    out.threads = static_cast<unsigned>(most);
  } else {
    out.use = ThreadSetting::Use::taken;
    out.threads = static_cast<unsigned>(n);
  }
  return out;
}

unsigned default_threads() { return thread_setting().threads; }

bool allocations_may_fail() {
#ifdef __linux__
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
  }
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  return overcommit >> mode && mode == 2;
#else
  // Not looked up elsewhere: the work stays on the calling thread.
  return true;
#endif
}

void prefault(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || bytes == 0) return;
  const auto size = static_cast<std::uintptr_t>(page);
  // The start is rounded up and the end down: with 4096-byte pages, address 5000 and 10000 bytes
  // give 8192 to 12288. A range that holds no whole page leaves from >= to.
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + size - 1) / size * size;
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) / size * size;
  // Older kernels refuse the request; the pages then come as they are written.
  if (from < to) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace ibp
