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

unsigned default_threads() {
  // Each thread holds a dense row of the system's size, so a setting is
  // bounded too.
  constexpr long kMostSet = 64;
  if (const char* setting = std::getenv("IBP_SOLVER_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && n > 0) return static_cast<unsigned>(std::min(n, kMostSet));
  }
  constexpr unsigned kMost = 8;
  unsigned n = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) n = static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
  return std::clamp(n, 1U, kMost);
}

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
