#pragma once

// The plugins that every application has: the application's identity and
// its folders. Events and window requests are part of the bridge itself.

#include "platform/plugin.hpp"

namespace tirn::platform {

PluginPtr app_plugin();   // "app": version, name, identifier, ...
PluginPtr path_plugin();  // "path": resolve_directory, join, dirname, ...

}  // namespace tirn::platform
