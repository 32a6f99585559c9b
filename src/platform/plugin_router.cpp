/*
 * Takes one page call from the grant check to its plugin, and turns refusals, unknown operations
 * and exceptions into error replies.
 */
#include "plugin_router.hpp"

#include <exception>
#include <utility>

namespace tirn::platform {

std::string not_available_text(std::string_view plugin, std::string_view operation) {
  return std::string(plugin) + "." + std::string(operation) + " is not available on this platform";
}

void route_plugin_call(const PermissionAuthority& authority, const std::vector<PluginPtr>& plugins,
                       const CallOrigin& origin, Inbound in, std::shared_ptr<ShellHandle> handle, Call::Sink sink) {
  if (auto st = authority.check(origin, in.name, in.operation, in.args); !st)
    return sink(false, dump(Json(st.message())));
  std::string label = "plugin:" + in.name + "|" + in.operation;
  // Only args is moved out of `in`; its name and operation are still read below.
  auto call = std::make_shared<Call>(label, Args(label, std::move(in.args)), std::move(handle), std::move(sink));
  try {
    for (const auto& p : plugins) {
      if (p->name() != in.name) continue;
      // True means the plugin has replied or will do so, perhaps from another thread. False falls
      // through to the not-available reply.
      if (p->invoke(in.operation, call)) return;
      break;
    }
    call->err_text(not_available_text(in.name, in.operation));
  } catch (const ArgError& e) {
    call->err_text(invalid_args_text(label, e));
  } catch (const std::exception& e) {
    call->err_text(label + " failed: " + e.what());
  }
}

}  // namespace tirn::platform
