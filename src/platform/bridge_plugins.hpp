#pragma once

// The operations that belong to the bridge itself, as plugins: "event"
// (listeners of the calling page, page-to-page events) and "window" (show
// and a few facts of a window). They reach the application's windows only
// through PageWindows, so they run without a toolkit as well.

#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge.hpp"
#include "platform/plugin.hpp"

namespace tirn::platform {

// What the bridge's plugins need of the application's windows; every member
// is called on the main thread while a page's call runs.
class PageWindows {
 public:
  struct Caller {
    std::string label;
    Bridge* bridge = nullptr;
  };
  struct Facts {
    std::string title;
    bool visible = false;
    int width = 0;
    int height = 0;
  };

  virtual ~PageWindows() = default;
  // The window whose page makes the current call; nullopt outside a call.
  virtual std::optional<Caller> caller() = 0;
  // nullopt when no window has that label.
  virtual std::optional<Facts> facts(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  // `payload_json` is already JSON text.
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
};

// Both keep a reference to `windows`, which must outlive them.
PluginPtr event_plugin(PageWindows& windows);
PluginPtr window_plugin(PageWindows& windows);

}  // namespace tirn::platform
