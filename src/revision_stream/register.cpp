#include "register.hpp"

#include "bridge.hpp"

namespace tirn::revision_stream {

void register_commands(CommandRegistry& r) {
  // Inline: answered inside the dispatcher; starting a task never blocks.
  r.add("revision_stream_restart", [](const CallPtr& call) {
    auto token = call->args().opt_text("token");
    if (auto st = restart(call->shared_handle(), std::move(token)); !st) return call->err_text(st.message());
    call->ok(nullptr);
  }, Dispatch::Inline);
}

}  // namespace tirn::revision_stream
