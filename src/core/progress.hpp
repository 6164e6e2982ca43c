// Progress lines on the process's standard output.
#pragma once

#include <cstdint>
#include <iostream>

namespace ibp {

// Writes "\r<label><done> / <total>    " and flushes, so that on a terminal
// each line overwrites the previous one.
inline void write_counter(const char* label, std::int64_t done, std::int64_t total) {
  std::cout << '\r' << label << done << " / " << total << "    " << std::flush;
}

}  // namespace ibp
