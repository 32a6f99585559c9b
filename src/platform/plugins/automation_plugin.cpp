/*
 * Serves tests and benchmarks by matching each page call to one branch of invoke. Arrival times
 * and the policy override collect between calls and are emptied when they are read; they have no
 * lock and belong to the main thread. initialize must come before an emit, which uses the
 * application pointer stored there.
 */
#include "platform/plugins/automation_plugin.hpp"

#include <gtk/gtk.h>

#include <thread>

#include "lib/core/runtime.hpp"
#include "platform/app.hpp"

namespace tirn::platform::plugins {

AutomationPlugin::AutomationPlugin(std::function<std::optional<AutomationWindow>()> caller)
    : caller_(std::move(caller)) {}

Status AutomationPlugin::initialize(AppHandle& app, const Json& config) {
  (void)config;
  app_ = &app;
  return ok_status();
}

std::optional<std::string> AutomationPlugin::take_policy_override() {
  auto policy = std::move(policy_override_);
  // Moving from an optional leaves it holding a moved-from string, so without the reset the next
  // call would return a policy again.
  policy_override_.reset();
  return policy;
}

bool AutomationPlugin::invoke(std::string_view operation, const CallPtr& call) {
  const Args& a = call->args();
  if (operation == "emit") {
    // From a worker thread, as the backend's own events come.
    auto event = a.text("event");
    // The arguments are read before the thread starts: an exception inside the thread would end
    // the process instead of reaching the router's handlers.
    auto payload = a.opt_node("payload");
    Json value = payload ? json::to_json(*payload) : Json(nullptr);
    AppHandle* app = app_;
    // The lambda holds copies because the thread outlives this call. The reply below may reach the
    // page before the event does.
    std::thread([app, event, value] { app->emit(event, value); }).detach();
    call->ok(nullptr);
    return true;
  }
  if (operation == "window_state" || operation == "resize") {
    auto w = caller_();
    if (!w) return call->err_text("no window for this call"), true;
    if (operation == "resize") {
      // This only requests the size, so a window_state call right after it may still report the
      // old one.
      gtk_window_resize(GTK_WINDOW(w->toplevel), static_cast<int>(a.u32("width")), static_cast<int>(a.u32("height")));
      call->ok(nullptr);
      return true;
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->toplevel), &width, &height);
    call->ok(Json{{"label", w->label},
                  {"visible", static_cast<bool>(gtk_widget_get_visible(w->toplevel))},
                  {"visibleAtCreation", w->visible_at_creation},
                  {"shownBy", w->shown_by},
                  {"title", gtk_window_get_title(GTK_WINDOW(w->toplevel))},
                  {"width", width},
                  {"height", height},
                  {"minWidth", w->min_width},
                  {"minHeight", w->min_height}});
    return true;
  }
  if (operation == "echo") {
    // The bridge alone, for benchmarks: a settings-like record (with a
    // 100 KB field when `large`), answered from a worker thread as task
    // commands answer; with `inline`, on the main thread before the call
    // returns, so that the hand-over to the worker and back shows apart.
    bool large = a.opt_bool("large").value_or(false);
    // The captured shared pointer keeps the call alive until the worker has replied.
    auto answer = [call, large] {
      call->ok(Json{{"gatewayUrl", ""},
                    {"hasAuthToken", false},
                    {"deviceName", ""},
                    {"dataServiceUrl", "http://127.0.0.1:9719"},
                    {"displayName", std::string(large ? 100 * 1024 : 0, 'x')},
                    {"theme", nullptr},
                    {"lastConnectedAt", nullptr}});
    };
    if (a.opt_bool("inline").value_or(false))
      answer();
    else
      rt::spawn(answer);
    return true;
  }
  if (operation == "policy_override") {
    // Held until take_policy_override collects it; a second call before that replaces the first
    // policy.
    policy_override_ = a.text("policy");
    call->ok(nullptr);
    return true;
  }
  if (operation == "arrivals") {
    // The list is copied into the reply before it is cleared, so each arrival is reported once.
    call->ok(Json(arrivals_));
    arrivals_.clear();
    return true;
  }
  return false;
}

Capability automation_capability() {
  Capability c;
  c.identifier = "automation";
  c.windows = {"main"};
  // These names must match the branches of invoke: the router's grant check comes first, so an
  // operation without a grant does not reach the plugin.
  for (const char* op : {"emit", "window_state", "resize", "arrivals", "policy_override", "echo"})
    c.grants.push_back({"automation", op});
  return c;
}

}  // namespace tirn::platform::plugins
