/*
 * Gives typed access to the arguments of one command and turns a bad argument into a thrown
 * ArgError that names its key. Each read goes through lookup, by way of node for required keys or
 * opt_node for optional ones, and then through a JSON conversion whose error message is passed to
 * fail. The object is not changed by reads, so they may come in any order and be repeated.
 */
#include "args.hpp"

#include <limits>

namespace tirn {

Args::Args(std::string command, json::Node object) : Args(std::move(command), std::move(object), false) {}

Args::Args(std::string command, json::Node object, bool bytes)
    : command_(std::move(command)), object_(std::move(object)), bytes_(bytes) {}

// The node stays empty because lookup throws on the flag before it would look at the node.
Args Args::bytes(std::string command) { return Args(std::move(command), json::Node{}, true); }

void Args::fail(const std::string& key, const std::string& detail) const { throw ArgError(key, detail); }

const json::Node* Args::lookup(const std::string& key) const {
  // A bytes payload makes optional reads throw as well, rather than pass for absent keys.
  if (bytes_)
    fail(key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
  // Arguments that are not an object count as having no keys: a required read then reports the key
  // as missing, and an optional one gives nothing.
  if (object_.kind != json::Node::Kind::Object) return nullptr;
  return object_.find(key);
}

// A text goes on as it is or not at all: tool arguments, addresses and file
// names end at a NUL, so a text holding one would reach them cut short.
void Args::no_nul(const std::string& key, const std::string& text) const {
  if (text.find('\0') != std::string::npos)
    fail(key, "invalid value: string containing NUL (\\u0000), expected a string without NUL");
}

const json::Node& Args::node(const std::string& key) const {
  const json::Node* n = lookup(key);
  // Only an absent key is missing here; one present with null is returned, and the conversion that
  // follows has to deal with it. opt_node treats the same null as absent.
  if (!n) fail(key, "command " + command_ + " missing required key " + key);
  return *n;
}

const json::Node* Args::opt_node(const std::string& key) const {
  const json::Node* n = lookup(key);
  if (!n || n->kind == json::Node::Kind::Null) return nullptr;
  return n;
}

std::string Args::text(const std::string& key) const {
  auto r = json::as_string(node(key));
  if (!r) fail(key, r.message());
  no_nul(key, *r);
  return std::move(r).value();
}

std::optional<std::string> Args::opt_text(const std::string& key) const {
  const json::Node* n = opt_node(key);
  if (!n) return std::nullopt;
  auto r = json::as_string(*n);
  if (!r) fail(key, r.message());
  no_nul(key, *r);
  return std::move(r).value();
}

bool Args::boolean(const std::string& key) const {
  auto r = json::as_bool(node(key));
  if (!r) fail(key, r.message());
  return *r;
}

std::optional<bool> Args::opt_bool(const std::string& key) const {
  const json::Node* n = opt_node(key);
  if (!n) return std::nullopt;
  auto r = json::as_bool(*n);
  if (!r) fail(key, r.message());
  return *r;
}

std::uint32_t Args::u32(const std::string& key) const {
  // The limit handed to the conversion is what the narrowing cast below relies on.
  auto r = json::as_unsigned(node(key), std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) fail(key, r.message());
  return static_cast<std::uint32_t>(*r);
}

std::optional<std::uint32_t> Args::opt_u32(const std::string& key) const {
  const json::Node* n = opt_node(key);
  if (!n) return std::nullopt;
  auto r = json::as_unsigned(*n, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) fail(key, r.message());
  return static_cast<std::uint32_t>(*r);
}

std::vector<std::string> Args::texts(const std::string& key) const {
  auto r = json::as_string_list(node(key));
  if (!r) fail(key, r.message());
  // One element holding a NUL rejects the whole list.
  for (const auto& t : *r) no_nul(key, t);
  return std::move(r).value();
}

// The value goes on unconverted, so strings inside it are not checked for NUL as text and texts
// do.
json::Json Args::any(const std::string& key) const { return json::to_json(node(key)); }

std::string invalid_args_text(const std::string& command, const ArgError& e) {
  return "invalid args `" + e.key + "` for command `" + command + "`: " + e.detail;
}

}  // namespace tirn
