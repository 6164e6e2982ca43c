// Progress lines on the process's standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>

namespace ibp {

// Writes progress lines "\r<label><done> / <total>    ", so that on a
// terminal each line overwrites the previous one. The stream is flushed with
// the first line, whenever the last flush is a twentieth of a second old,
// and when the writer goes away (also when an error ends the call): a
// terminal follows the count as it goes, while long runs do not pay a system
// call for each of their many thousand lines.
class ProgressLines {
 public:
  ProgressLines(const char* label, std::int64_t total, bool on) : label_(label), total_(total), on_(on) {}
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;
  ~ProgressLines() {
    if (on_) std::cout << std::flush;
  }

  void write(std::int64_t done) {
    if (!on_) return;
    std::cout << '\r' << label_ << done << " / " << total_ << "    ";
    const auto now = std::chrono::steady_clock::now();
    if (!flushed_ || now - last_flush_ >= std::chrono::milliseconds(50)) {
      std::cout << std::flush;
      last_flush_ = now;
      flushed_ = true;
    }
  }

 private:
  const char* label_;
  std::int64_t total_;
  bool on_;
  bool flushed_ = false;
  std::chrono::steady_clock::time_point last_flush_;
};

}  // namespace ibp
