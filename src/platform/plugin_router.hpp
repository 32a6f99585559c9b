#pragma once

// Where a page's plugin call goes. The grant check comes first, and a
// refused call reaches no plugin. A granted call goes to the plugin of that
// name; an operation that no plugin of this build handles is answered with
// one error value instead, so the page can tell "not here" from "not yours".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/command.hpp"
#include "platform/bridge.hpp"
#include "platform/capabilities.hpp"
#include "platform/plugin.hpp"

namespace tirn::platform {

// "<plugin>.<operation> is not available on this platform"
std::string not_available_text(std::string_view plugin, std::string_view operation);

// Runs one plugin call of a page; `sink` receives exactly one reply. Argument
// faults and exceptions of a plugin become error values.
void route_plugin_call(const PermissionAuthority& authority, const std::vector<PluginPtr>& plugins,
                       const CallOrigin& origin, Inbound in, std::shared_ptr<ShellHandle> handle, Call::Sink sink);

}  // namespace tirn::platform
