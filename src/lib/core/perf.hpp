#pragma once

// Opt-in start-up timing trace on standard error, switched on for the life
// of the process by TIRN_PERF_TRACE=1. Disabled, every call returns at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tirn::perf {

class PerfTrace {
 public:
  // Reads TIRN_PERF_TRACE once.
  static std::shared_ptr<PerfTrace> start();
  // For tests: an explicit switch and an output function.
  static std::shared_ptr<PerfTrace> start_with(bool enabled, void (*write_line)(const std::string&));

  bool enabled() const { return enabled_; }
  void mark(const char* label);
  void emit(std::string_view phase);
  void emit_event(std::string_view event);

  // Renders a phase line without writing it (also used by emit).
  std::string phase_line(std::string_view phase);

  // Marks a poisoned lock (a holder died mid-update); phase lines then say so.
  void poison_for_test() { poisoned_ = true; }

 private:
  PerfTrace(bool enabled, void (*write_line)(const std::string&));
  double elapsed_ms() const;

  bool enabled_;
  void (*write_line_)(const std::string&);
  std::chrono::steady_clock::time_point started_;
  std::uint64_t wall_start_ms_;
  std::mutex mu_;
  bool poisoned_ = false;
  std::vector<std::pair<const char*, double>> marks_;
};

bool env_enabled();  // TIRN_PERF_TRACE is exactly "1"
std::uint64_t wall_now_ms();
std::string one_decimal(double v);
void write_stderr_line(const std::string& line);  // one write, so lines never interleave

}  // namespace tirn::perf
