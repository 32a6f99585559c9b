#pragma once

// Shared by the benchmark programs: an application handle with no window
// that drops events, milliseconds of a duration, and the median.

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "lib/core/shell_handle.hpp"

namespace tirn::bench {

using Clock = std::chrono::steady_clock;

class QuietHandle : public ShellHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool has_window(std::string_view) override { return false; }
  Status show_window(std::string_view) override { return Error{"none"}; }
};

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace tirn::bench
