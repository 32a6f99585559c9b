#include "bridge.hpp"

#include "lib/core/command.hpp"
#include "platform/csp.hpp"

namespace tirn::platform {

namespace {

const json::Node* member(const json::Node& object, std::string_view key, json::Node::Kind kind) {
  const json::Node* n = object.find(key);
  return n && n->kind == kind ? n : nullptr;
}

}  // namespace

Result<std::string> Bridge::issue_key() {
  auto key = csp::random_nonce();
  if (!key) return key.error();
  issued_key_ = *key;
  return key;
}

void Bridge::page_committed() {
  page_key_ = issued_key_;
  listeners_.clear();
}

Result<Inbound> Bridge::accept(std::string_view message) const {
  auto parsed = json::parse(message);
  if (!parsed) return Error{"malformed page message: " + parsed.message()};
  const json::Node& m = *parsed;
  if (m.kind != json::Node::Kind::Object) return Error{"malformed page message: not an object"};
  const json::Node* key = member(m, "k", json::Node::Kind::String);
  // Compared only with a committed page's key: an empty key never matches.
  if (page_key_.empty() || !key || key->str != page_key_) return Error{"page message with a stale or missing key"};
  const json::Node* id = member(m, "id", json::Node::Kind::Integer);
  if (!id || id->negative) return Error{"malformed page message: no call id"};

  Inbound in;
  in.id = id->u64;
  if (const json::Node* c = member(m, "c", json::Node::Kind::String)) {
    in.kind = Inbound::Kind::Command;
    in.name = c->str;
  } else {
    const json::Node* p = member(m, "p", json::Node::Kind::String);
    const json::Node* o = member(m, "o", json::Node::Kind::String);
    if (!p || !o) return Error{"malformed page message: neither a command nor a plugin call"};
    in.kind = Inbound::Kind::Plugin;
    in.name = p->str;
    in.operation = o->str;
  }
  if (const json::Node* a = m.find("a")) in.args = *a;
  return in;
}

void Bridge::listen(std::string_view event, std::uint64_t handler) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) it = listeners_.emplace(std::string(event), std::set<std::uint64_t>{}).first;
  it->second.insert(handler);
}

void Bridge::unlisten(std::string_view event, std::uint64_t handler) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) listeners_.erase(it);
}

bool Bridge::has_listeners(std::string_view event) const { return listeners_.find(event) != listeners_.end(); }

std::string Bridge::reply_script(std::string_view key, std::uint64_t id, bool ok, std::string_view json) {
  std::string s;
  s.reserve(json.size() + key.size() + 64);
  s += kReceiver;
  s += "({\"k\":\"";
  s += key;  // Base64: nothing to escape
  s += "\",\"id\":";
  s += std::to_string(id);
  s += ok ? ",\"ok\":true,\"v\":" : ",\"ok\":false,\"v\":";
  s += json;
  s += "})";
  return s;
}

std::string Bridge::event_script(std::string_view key, std::string_view event, std::string_view payload_json) {
  std::string s;
  s.reserve(payload_json.size() + event.size() + key.size() + 48);
  s += kReceiver;
  s += "({\"k\":\"";
  s += key;
  s += "\",\"e\":";
  s += dump(Json(std::string(event)));
  s += ",\"v\":";
  s += payload_json;
  s += "})";
  return s;
}

std::string Bridge::key_meta(std::string_view key) {
  return "<meta name=\"" + std::string(kKeyMeta) + "\" content=\"" + std::string(key) + "\">";
}

}  // namespace tirn::platform
