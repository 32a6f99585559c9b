#include "command.hpp"

namespace tirn {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Call::Call(std::string name, Args args, std::shared_ptr<ShellHandle> handle, Sink sink)
    : name_(std::move(name)), args_(std::move(args)), handle_(std::move(handle)), sink_(std::move(sink)) {}

void Call::send(bool ok, std::string text) {
  if (replied_.exchange(true)) return;
  if (sink_) sink_(ok, std::move(text));
}

void Call::ok(const Json& value) { send(true, dump(value)); }
void Call::err(const Json& value) { send(false, dump(value)); }

void CommandRegistry::add(std::string_view name, CommandBody body) { bodies_[std::string(name)] = std::move(body); }

const CommandBody* CommandRegistry::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : &it->second;
}

}  // namespace tirn
