/*
 * Builds a Call around a reply slot, hands it to a plugin and turns the outcome into a plain
 * PluginReply. Tests keep one FakeApp for the calls of a scenario and read the reply's flags and
 * JSON text, or the events the application recorded. A refused argument, an unknown operation and
 * a missing reply are reported as values, not thrown.
 */
#pragma once

// Runs plugin operations as the desktop layer does, without a window: a
// recording application handle and a call that waits for its one reply.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "support/test_support.hpp"

namespace tirn::test {

class FakeApp final : public platform::AppHandle {
 public:
  FakeApp() { ctx.package = {"Tirn Desktop", "0.5.2", "dev.tirn.desktop", "tirn-desktop"}; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Plugins may emit from another thread, so the list is guarded by mu.
    std::lock_guard lock(mu);
    events.push_back({std::string(event), dump(payload)});
  }
  bool has_window(std::string_view) override { return true; }
  Status show_window(std::string_view) override { return ok_status(); }
  Status register_plugin(platform::PluginPtr) override { return ok_status(); }
  const platform::ApplicationContext& context() const override { return ctx; }
  bool automation() const override { return automation_mode; }

  platform::ApplicationContext ctx;
  bool automation_mode = false;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

struct PluginReply {
  bool known = false;  // the plugin has the operation
  bool ok = false;
  std::string json;
};

// Text that does not parse as JSON is passed on as an empty node.
inline PluginReply invoke(platform::Plugin& plugin, const std::shared_ptr<FakeApp>& app, const std::string& op,
                          const std::string& args = "{}",
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ReplySlot slot;
  std::string label = "plugin:" + std::string(plugin.name()) + "|" + op;
  auto parsed = json::parse(args);
  auto call = std::make_shared<Call>(label, Args(label, parsed ? *parsed : json::Node{}), app, slot.sink());
  PluginReply r;
  try {
    r.known = plugin.invoke(op, call);
  } catch (const ArgError& e) {
    // Arguments refused by exception become an ordinary error reply, with known set because the
    // operation exists.
    return {true, false, dump(Json(invalid_args_text(label, e)))};
  }
  // No reply is coming for an unknown operation; waiting would use up the timeout.
  if (!r.known) return r;
  auto value = slot.wait(timeout);
  if (!value) {
    // This text is not valid JSON, so it cannot be mistaken for a plugin's answer.
    r.json = "<no reply>";
    return r;
  }
  r.ok = value->first;
  r.json = value->second;
  return r;
}

}  // namespace tirn::test
