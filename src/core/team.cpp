#include "team.hpp"

#include <algorithm>
#include <cstdlib>

#include <fstream>

#ifdef __linux__
#include <sched.h>
#include <sys/resource.h>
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

}  // namespace ibp
