#pragma once

// "automation": helpers for the WebDriver tests and the benchmarks, present
// only when the application runs with --automation. They emit backend events
// on demand, report and resize the calling window, echo a settings-like
// record through the bridge, hand back message arrival times, and replace
// the next document's content policy.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/capabilities.hpp"
#include "platform/plugin.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tirn::platform::plugins {

// The window whose page makes the current call, as the plugin sees it.
struct AutomationWindow {
  std::string label;
  GtkWidget* toplevel = nullptr;
  bool visible_at_creation = false;
  std::vector<std::string> shown_by;
  int min_width = 0;
  int min_height = 0;
};

class AutomationPlugin final : public Plugin {
 public:
  // `caller` answers with the calling window during a call (main thread).
  explicit AutomationPlugin(std::function<std::optional<AutomationWindow>()> caller);

  std::string_view name() const override { return "automation"; }
  Status initialize(AppHandle& app, const Json& config) override;
  bool invoke(std::string_view operation, const CallPtr& call) override;

  // Main thread: when a page message arrived, in milliseconds.
  void record_arrival(double ms) { arrivals_.push_back(ms); }
  // The policy for the next document, once; "{nonce}" and "{hashes}" still to fill in.
  std::optional<std::string> take_policy_override();

 private:
  std::function<std::optional<AutomationWindow>()> caller_;
  AppHandle* app_ = nullptr;
  std::vector<double> arrivals_;
  std::optional<std::string> policy_override_;
};

// Grants the page's main window every automation operation.
Capability automation_capability();

}  // namespace tirn::platform::plugins
