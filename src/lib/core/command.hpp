#pragma once

// One invocation of a named command and the registry that maps names to
// bodies. A body replies exactly once, from any thread, possibly later.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "json_reader.hpp"
#include "shell_handle.hpp"

namespace tirn {

using json::Json;

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& value);
// `s` as a JSON string, appended to `out` in dump()'s form.
void append_json_string(std::string& out, std::string_view s);

class Call {
 public:
  // ok: true for a reply, false for a rejection; `json` is the value's text.
  using Sink = std::function<void(bool ok, std::string json)>;

  Call(std::string name, Args args, std::shared_ptr<ShellHandle> handle, Sink sink);

  const std::string& name() const { return name_; }
  const Args& args() const { return args_; }
  ShellHandle& handle() const { return *handle_; }
  std::shared_ptr<ShellHandle> shared_handle() const { return handle_; }

  void ok(const Json& value);
  // A reply whose value is already compact JSON text, as dump() writes it.
  void ok_json(std::string json_text) { send(true, std::move(json_text)); }
  void err(const Json& value);
  void err_text(const std::string& text) { err(Json(text)); }
  bool replied() const { return replied_.load(); }

 private:
  void send(bool ok, std::string text);

  std::string name_;
  Args args_;
  std::shared_ptr<ShellHandle> handle_;
  Sink sink_;
  std::atomic<bool> replied_{false};
};

using CallPtr = std::shared_ptr<Call>;
using CommandBody = std::function<void(const CallPtr&)>;

// Where a command's body runs: on the runtime's task pool (the default); on
// the runtime's place for blocking network work, for bodies that wait on a
// service; or inside the dispatcher before it returns, for bodies that never
// block.
enum class Dispatch { Task, Network, Inline };

struct CommandEntry {
  CommandBody body;
  Dispatch dispatch = Dispatch::Task;
};

// Every command the page can call, as its module registered it: the
// dispatcher's table is this registry, so a name lives in one place.
class CommandRegistry {
 public:
  // A second registration of the same name is a programming fault: throws.
  void add(std::string_view name, CommandBody body, Dispatch dispatch = Dispatch::Task);
  const CommandEntry* find(std::string_view name) const;
  // In name order; the views stay valid as long as the registry.
  std::vector<std::string_view> names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace tirn
