#pragma once

// The desktop application on the system web view: built from a builder
// (hooks, plugins in order, the command handler) and the application
// context, then run. This header keeps GTK and WebKit out of its users.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/args.hpp"
#include "lib/core/command.hpp"
#include "lib/core/result.hpp"
#include "lib/core/shell_handle.hpp"
#include "platform/context.hpp"
#include "platform/plugin.hpp"

namespace tirn::platform {

// The application handle: folders, version, events, windows (ShellHandle)
// and what only the desktop layer offers. Every operation may be called from
// any thread; window work happens on the main thread.
class AppHandle : public ShellHandle {
 public:
  // Registers a plugin on the running application (initialised at once).
  virtual Status register_plugin(PluginPtr plugin) = 0;
  virtual const ApplicationContext& context() const = 0;
  // Started with --automation for a WebDriver session.
  virtual bool automation() const = 0;
};

struct PageLoad {
  enum class Kind { Started, Finished };
  std::string window;  // label
  std::string url;
  Kind kind = Kind::Started;
};

enum class RunEvent { Ready, ExitRequested };

using PageLoadHook = std::function<void(const PageLoad&)>;
using SetupHook = std::function<Status(const std::shared_ptr<AppHandle>&)>;
// True when the name is handled; `sink` then receives exactly one reply.
using CommandHandler =
    std::function<bool(const std::shared_ptr<ShellHandle>&, const std::string& name, Args args, Call::Sink sink)>;

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Runs the event loop: creates the configured windows, runs the setup
  // hook, then serves the pages. Returns when the loop ends.
  virtual void run(std::function<void(RunEvent)> on_event) = 0;
};

class Builder {
 public:
  Builder& on_page_load(PageLoadHook hook);
  Builder& setup(SetupHook hook);
  // Plugins initialise in the order registered; a null plugin (one not
  // part of this build) is skipped.
  Builder& plugin(PluginPtr plugin);
  Builder& invoke_handler(CommandHandler handler);

  // Initialises the toolkit, the web context and every plugin in order. An
  // error text when the toolkit cannot start or a plugin fails.
  Result<std::unique_ptr<App>> build(ApplicationContext context);

 private:
  PageLoadHook page_load_;
  SetupHook setup_;
  std::vector<PluginPtr> plugins_;
  CommandHandler handler_;
};

// The default builder: the core plugins (application, events, paths,
// windows) are always present; the others are registered by the caller.
Builder default_builder();

}  // namespace tirn::platform
