// Progress lines on the process's standard output.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

namespace ibp {

// Writes `size` bytes to the standard output and flushes it; false when the
// write failed (a full disk, a closed pipe). The stream's error state is
// cleared at once, so that a failed write silences no later writer: the
// writer whose write failed decides whether to go on. Calls that run at the
// same time on several threads take turns, since the stream's state is
// shared by all of them.
inline bool write_output(const char* data, std::size_t size) {
  static std::mutex turn;
  const std::lock_guard<std::mutex> lock(turn);
  // Left failed by someone else's write: this one starts afresh.
  if (!std::cout) std::cout.clear();
  std::cout.write(data, static_cast<std::streamsize>(size));
  std::cout.flush();
  if (std::cout) return true;
  std::cout.clear();
  return false;
}

inline bool write_output(const std::string& text) { return write_output(text.data(), text.size()); }

// Writes progress lines "\r<label><done> / <total>    ", so that on a
// terminal each line overwrites the previous one. Lines are collected and
// handed to the stream in one piece with the first line, whenever the last
// hand-over is a twentieth of a second old, at end_line() and when the writer
// goes away (also when an error ends the call), and the stream is flushed
// then: a terminal follows the count as it goes, while long runs do not pay
// a system call for each of their many thousand lines, even where the
// standard output is unbuffered (as under `python -u`). Once a write fails,
// this writer writes nothing more.
class ProgressLines {
 public:
  ProgressLines(const char* label, std::int64_t total, bool on) : label_(label), on_(on) {
    total_ = " / ";
    append(total_, total);
    total_ += "    ";
  }
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;
  ~ProgressLines() { hand_over(); }

  void write(std::int64_t done) {
    if (!on_) return;
    pending_ += '\r';
    pending_ += label_;
    append(pending_, done);
    pending_ += total_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= std::chrono::milliseconds(50)) {
      hand_over();
      last_ = now;
    }
  }

  // Ends the last line with a newline and writes out everything.
  void end_line() {
    if (!on_) return;
    pending_ += '\n';
    hand_over();
  }

 private:
  static void append(std::string& out, std::int64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
  }

  void hand_over() {
    if (!on_) return;
    on_ = write_output(pending_);
    pending_.clear();
  }

  const char* label_;
  std::string total_;
  bool on_;
  std::string pending_;
  // The clock's epoch until the first hand-over, which is therefore due
  // with the first line.
  std::chrono::steady_clock::time_point last_;
};

}  // namespace ibp
