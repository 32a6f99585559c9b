// The "log" and "process" plugins.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/core/perf.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "platform/plugins/process_control.hpp"

namespace tirn::platform::plugins {

namespace {

namespace pc = process_control;

// log {level: 1 trace .. 5 error, message, location?}: one line on
// standard error per call.
class LogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "log"; }
  bool invoke(std::string_view op, const CallPtr& call) override {
    if (op != "log") return false;
    const Args& a = call->args();
    int level = static_cast<int>(a.opt_u32("level").value_or(3));
    perf::write_stderr_line(pc::log_line(level, a.text("message"), a.opt_text("location").value_or("")));
    call->ok(nullptr);
    return true;
  }
};

// exit {code?}: ends the application with the code (0 to 255).
// restart: runs the application's executable anew in this process.
class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool invoke(std::string_view op, const CallPtr& call) override {
    const Args& a = call->args();
    if (op == "exit") {
      int code = 0;
      if (const auto* v = a.opt_node("code")) {
        if (v->kind != json::Node::Kind::Integer || v->negative || v->u64 > 255)
          a.fail("code", "invalid value: " + json::describe(*v) + ", expected an exit code from 0 to 255");
        code = static_cast<int>(v->u64);
      }
      std::fflush(stdout);
      std::fflush(stderr);
      // Files the application owns are written whole before their calls
      // reply, so nothing is half-written at this point.
      std::_Exit(code);
    }
    if (op == "restart") {
      auto st = pc::reexec();  // returns only when the exec failed
      call->err_text(st.message());
      return true;
    }
    return false;
  }
};

}  // namespace

PluginPtr log() { return std::make_shared<LogPlugin>(); }
PluginPtr process() { return std::make_shared<ProcessPlugin>(); }

}  // namespace tirn::platform::plugins
