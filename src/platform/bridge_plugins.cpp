/*
 * Answers the page's "event" and "window" calls by way of PageWindows. `invoke` returns true once
 * it has answered the call, with a value or an error text, and false for an operation it does not
 * know, leaving that call unanswered. Listener ids live in the calling window's Bridge, not in the
 * plugin, so they go when that bridge commits a new page.
 */
#include "bridge_plugins.hpp"

#include <memory>

namespace tirn::platform {

namespace {

class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(PageWindows& windows) : windows_(windows) {}
  std::string_view name() const override { return "event"; }

  bool invoke(std::string_view op, const CallPtr& call) override {
    const Args& a = call->args();
    if (op == "listen" || op == "unlisten") {
      auto event = a.text("event");
      // One number under two names: `listen` replies with the handler id it was given, and the
      // page hands that back as `eventId` to stop listening.
      auto id = a.u32(op == "listen" ? "handler" : "eventId");
      auto from = windows_.caller();
      if (!from || !from->bridge) return call->err_text("no page is calling"), true;
      if (op == "listen") {
        from->bridge->listen(event, id);
        call->ok(id);
      } else {
        from->bridge->unlisten(event, id);
        call->ok(nullptr);
      }
      return true;
    }
    if (op == "emit" || op == "emit_to") {
      // Page-to-page events: delivered to this page's own listeners.
      auto event = a.text("event");
      auto payload = a.opt_node("payload");
      // The payload must be JSON text, so a missing one becomes the literal null.
      windows_.deliver_event(event, payload ? dump(json::to_json(*payload)) : "null");
      call->ok(nullptr);
      return true;
    }
    return false;
  }

 private:
  PageWindows& windows_;
};

class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(PageWindows& windows) : windows_(windows) {}
  std::string_view name() const override { return "window"; }

  bool invoke(std::string_view op, const CallPtr& call) override {
    if (op != "show" && op != "is_visible" && op != "title" && op != "inner_size") return false;
    auto from = windows_.caller();
    // Without a label the call is about the window it came from.
    std::string label = call->args().opt_text("label").value_or(from ? from->label : "");
    // Read before the operation is chosen, so an unknown label is answered with an error and never
    // reaches `show`.
    auto facts = windows_.facts(label);
    if (!facts) return call->err_text("window not found: " + label), true;
    if (op == "show") {
      windows_.show(label);
      call->ok(nullptr);
    } else if (op == "is_visible") {
      call->ok(facts->visible);
    } else if (op == "title") {
      call->ok(facts->title);
    } else {
      call->ok(Json{{"width", facts->width}, {"height", facts->height}});
    }
    return true;
  }

 private:
  PageWindows& windows_;
};

}  // namespace

PluginPtr event_plugin(PageWindows& windows) { return std::make_shared<EventPlugin>(windows); }
PluginPtr window_plugin(PageWindows& windows) { return std::make_shared<WindowPlugin>(windows); }

}  // namespace tirn::platform
