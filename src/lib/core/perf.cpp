/*
 * Collects named time offsets from a common start and prints them as single text lines. A trace is
 * created with its switch and output function; mark adds offsets under a mutex, and emit renders
 * those gathered so far and passes the line on. Durations use the steady clock, while wall-clock
 * values are printed beside them to line up with other logs.
 */
#include "perf.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs.hpp"

namespace tirn::perf {

bool env_enabled() {
  const char* v = std::getenv("TIRN_PERF_TRACE");
  return v && std::strcmp(v, "1") == 0;
}

// A clock set before 1970 gives a negative count, which would become a huge number when cast, so
// it is clamped to 0.
std::uint64_t wall_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Always with a dot: printf would write the locale's decimal comma.
std::string one_decimal(double v) {
  char buf[320];  // room for the largest double written out in full
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return ec == std::errc{} ? std::string(buf, end) : std::string("0.0");
}

// write may take only part of the line, so the loop advances by n until nothing is left. An error
// drops the rest quietly.
void write_stderr_line(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = fs::retry_eintr([&] { return ::write(STDERR_FILENO, p, left); });
    if (n < 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

PerfTrace::PerfTrace(bool enabled, void (*write_line)(const std::string&))
    : enabled_(enabled),
      write_line_(write_line),
      started_(std::chrono::steady_clock::now()),
      wall_start_ms_(wall_now_ms()) {}

std::shared_ptr<PerfTrace> PerfTrace::start() { return start_with(env_enabled(), write_stderr_line); }

// The constructor is private, so std::make_shared cannot reach it and new is used here.
std::shared_ptr<PerfTrace> PerfTrace::start_with(bool enabled, void (*write_line)(const std::string&)) {
  return std::shared_ptr<PerfTrace>(new PerfTrace(enabled, write_line));
}

// Seconds and the remainder are converted separately: 1.5 s becomes 1 + 500000000 / 1e9, times
// 1000, which is 1500.0.
double PerfTrace::elapsed_ms() const {
  auto d = std::chrono::steady_clock::now() - started_;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

void PerfTrace::mark(const char* label) {
  if (!enabled_) return;
  // Taken before the lock, so waiting for another thread does not inflate the offset.
  double offset = elapsed_ms();
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  // Only the pointer is stored, so label must outlive the trace, as a string literal does.
  marks_.emplace_back(label, offset);
}

std::string PerfTrace::phase_line(std::string_view phase) {
  std::string marks;
  {
    std::lock_guard lock(mu_);
    if (poisoned_) {
      marks = "<marks lock poisoned>";
    } else {
      // Marks are not cleared, so later phases repeat earlier ones, as in "load=12.3 paint=40.0".
      for (std::size_t i = 0; i < marks_.size(); ++i) {
        if (i) marks += ' ';
        marks += marks_[i].first;
        marks += '=';
        marks += one_decimal(marks_[i].second);
      }
    }
  }
  return "[TIRN_PERF] phase=" + std::string(phase) + " wall_start_ms=" + std::to_string(wall_start_ms_) +
         " wall_ms=" + std::to_string(wall_now_ms()) + " span_ms=" + one_decimal(elapsed_ms()) + " " + marks;
}

void PerfTrace::emit(std::string_view phase) {
  if (!enabled_) return;
  write_line_(phase_line(phase));
}

// Leaves out the marks and therefore needs no lock.
void PerfTrace::emit_event(std::string_view event) {
  if (!enabled_) return;
  write_line_("[TIRN_PERF] event=" + std::string(event) + " wall_start_ms=" + std::to_string(wall_start_ms_) +
              " wall_ms=" + std::to_string(wall_now_ms()) + " span_ms=" + one_decimal(elapsed_ms()));
}

}  // namespace tirn::perf
