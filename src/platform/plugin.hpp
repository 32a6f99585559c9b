#pragma once

// What a plugin of the desktop layer is. Plugins are registered in order on
// the builder (or later on the running application); each is initialised
// once, in registration order, while the application is built. A page calls
// an operation as (plugin name, operation, argument object); the call
// reaches the plugin only after the capability check has allowed it.

#include <memory>
#include <string>
#include <string_view>

#include "lib/core/command.hpp"
#include "lib/core/result.hpp"

namespace tirn::platform {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;

  // Unique among the registered plugins; the page addresses calls by it.
  virtual std::string_view name() const = 0;

  // Called once on the main thread; `config` is this plugin's section of
  // the plugin configuration (null when there is none). An error stops
  // start-up with the plugin's name.
  virtual Status initialize(AppHandle& app, const Json& config) {
    (void)app;
    (void)config;
    return ok_status();
  }

  // A script added at the start of every page (empty: none). It runs in the
  // page, so it must not carry secrets.
  virtual std::string page_script() const { return {}; }

  // One call of `operation` on the main thread. Read the arguments with
  // call->args(), reply exactly once with call->ok()/err() from any thread
  // (hand long work to the runtime). False: no such operation.
  virtual bool invoke(std::string_view operation, const CallPtr& call) {
    (void)operation;
    (void)call;
    return false;
  }

  // Every time a window's page starts loading (reloads included).
  virtual void on_page_load(std::string_view window, std::string_view url) {
    (void)window;
    (void)url;
  }
};

using PluginPtr = std::shared_ptr<Plugin>;

}  // namespace tirn::platform
