#pragma once

// Shared by the benchmark programs: an application handle with no window
// that drops events, one command dispatched and waited for, milliseconds of
// a duration, and the median.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/shell_handle.hpp"
#include "lib/dispatcher.hpp"

namespace tirn::bench {

using Clock = std::chrono::steady_clock;

class QuietHandle : public ShellHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool has_window(std::string_view) override { return false; }
  Status show_window(std::string_view) override { return Error{"none"}; }
};

// Dispatches `name` and waits for its reply: (ok, the reply's JSON text).
inline std::pair<bool, std::string> dispatch_and_wait(const std::shared_ptr<ShellHandle>& handle,
                                                      const std::string& name, const std::string& args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  dispatch_command(handle, name, parse_args(name, args), [promise](bool ok, std::string text) {
    promise->set_value({ok, std::move(text)});
  });
  return future.get();
}

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace tirn::bench
