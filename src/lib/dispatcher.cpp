/*
 * Finds a command by name and runs its body on the calling thread, the network pool or the worker
 * pool, as its registry entry says. The registry is filled on first use and only read afterwards,
 * so lookups take no lock of their own. Arguments, handle and sink travel in a shared Call, which
 * a queued job keeps alive until the body returns.
 */
#include "dispatcher.hpp"

#include <exception>
#include <vector>

#include "cli_config/register.hpp"
#include "cli_install/register.hpp"
#include "cli_spawn/register.hpp"
#include "commands/register.hpp"
#include "data_service/register.hpp"
#include "lib/core/runtime.hpp"
#include "revision_stream/register.hpp"

namespace tirn {

namespace {

const CommandRegistry& registry() {
  static const CommandRegistry r = [] {
    CommandRegistry reg;
    commands::register_local_commands(reg);
    commands::register_gateway_commands(reg);
    cli_spawn::register_commands(reg);
    cli_config::register_commands(reg);
    cli_install::register_commands(reg);
    data_service::register_commands(reg);
    revision_stream::register_commands(reg);
    return reg;
  }();
  return r;
}

// Covers only what is thrown before the body returns; work that a body hands to another thread
// must settle the call itself.
void run_body(const CommandBody& body, const CallPtr& call) {
  try {
    body(call);
  } catch (const ArgError& e) {
    call->err_text(invalid_args_text(call->name(), e));
  } catch (const std::exception& e) {
    // A body must always answer: an unexpected fault still settles the call.
    call->err_text(std::string("internal error in ") + call->name() + ": " + e.what());
  }
}

}  // namespace

// The span stays valid until static objects are destroyed, because the table is static and does
// not change after it is built.
std::span<const CommandInfo> command_table() {
  static const std::vector<CommandInfo> table = [] {
    std::vector<CommandInfo> t;
    for (std::string_view name : registry().names())
      t.push_back({name, registry().find(name)->dispatch == Dispatch::Inline});
    return t;
  }();
  return table;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Args parse_args(const std::string& command, std::string_view json_text) {
  if (json_text.empty()) return Args(command, json::Node{});
  auto node = json::parse(json_text);
  // Text that fails to parse becomes a bytes payload, while empty text gets a default node above;
  // neither is reported as an error here.
  if (!node) return Args::bytes(command);
  return Args(command, std::move(*node));
}

bool dispatch_command(const std::shared_ptr<ShellHandle>& handle, const std::string& name, Args args, Call::Sink sink) {
  const CommandEntry* entry = registry().find(name);
  // Returning before a Call exists means the sink is not invoked for an unknown name.
  if (!entry) return false;
  auto call = std::make_shared<Call>(name, std::move(args), handle, std::move(sink));
  if (entry->dispatch == Dispatch::Inline) {
    // The body runs before this function returns, so a reply it gives directly reaches the sink
    // during the call.
    run_body(entry->body, call);
  } else if (entry->dispatch == Dispatch::Network) {
    // The job may start after this function has returned, so it owns a copy of the body and a
    // share of the call.
    rt::spawn_network([body = entry->body, call] { run_body(body, call); });
  } else {
    rt::spawn([body = entry->body, call] { run_body(body, call); });
  }
  return true;
}

}  // namespace tirn
