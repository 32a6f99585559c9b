#include "bridge.hpp"

#include <charconv>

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
  auto in = read(message, page_key_);
  if (!in) return Error{in.message()};
  return std::move(in).value();
}

namespace {

// The key and call id of a message the reader refused, read from its start
// as the page's call function writes it: `{"k":"…","id":n,` before the rest.
std::optional<std::uint64_t> salvage_id(std::string_view m, std::string_view page_key) {
  std::string_view head = R"({"k":")";
  if (m.substr(0, head.size()) != head) return std::nullopt;
  m.remove_prefix(head.size());
  if (m.substr(0, page_key.size()) != page_key) return std::nullopt;
  m.remove_prefix(page_key.size());
  std::string_view id = R"(","id":)";
  if (m.substr(0, id.size()) != id) return std::nullopt;
  m.remove_prefix(id.size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), n);
  if (ec != std::errc{} || end == m.data() || end == m.data() + m.size() || (*end != ',' && *end != '}'))
    return std::nullopt;
  if (m[0] == '0' && end - m.data() > 1) return std::nullopt;  // no leading zeros in JSON
  return n;
}

// Whether the message holds more than `limit` values, counted cheaply before
// anything is built: each list or object, and each separator outside a
// string, starts one more.
bool more_values_than(std::string_view m, std::size_t limit) {
  return json::count_outside_strings(m, ",[{", limit) > limit;
}

}  // namespace

Result<Inbound, Refusal> Bridge::read(std::string_view message, std::string_view page_key) {
  // Compared only with a committed page's key: an empty key never matches.
  if (page_key.empty()) return Refusal{"page message with a stale or missing key", std::nullopt};
  if (message.size() > kMaxPageMessageBytes)
    return Refusal{"页面消息过大（" + std::to_string(message.size()) + " 字节，上限 " +
                       std::to_string(kMaxPageMessageBytes >> 20) + " MiB），未处理",
                   salvage_id(message, page_key)};
  if (more_values_than(message, kMaxPageMessageValues))
    return Refusal{"页面消息的值过多（超过 " + std::to_string(kMaxPageMessageValues) + " 个），未处理",
                   salvage_id(message, page_key)};
  auto parsed = json::parse(message);
  if (!parsed) return Refusal{"页面消息无法读取，未处理: " + parsed.message(), salvage_id(message, page_key)};
  json::Node& m = *parsed;
  if (m.kind != json::Node::Kind::Object) return Refusal{"malformed page message: not an object", std::nullopt};
  const json::Node* key = member(m, "k", json::Node::Kind::String);
  if (!key || key->str != page_key) return Refusal{"page message with a stale or missing key", std::nullopt};
  const json::Node* id = member(m, "id", json::Node::Kind::Integer);
  if (!id || id->negative) return Refusal{"malformed page message: no call id", std::nullopt};

  Inbound in;
  in.id = id->u64;
  if (const json::Node* c = member(m, "c", json::Node::Kind::String)) {
    in.kind = Inbound::Kind::Command;
    in.name = c->str;
  } else {
    const json::Node* p = member(m, "p", json::Node::Kind::String);
    const json::Node* o = member(m, "o", json::Node::Kind::String);
    if (!p || !o) return Refusal{"malformed page message: neither a command nor a plugin call", in.id};
    in.kind = Inbound::Kind::Plugin;
    in.name = p->str;
    in.operation = o->str;
  }
  // The message is parsed for this call alone: its arguments are moved out,
  // not copied (the last "a" counts, as `find` reads it).
  for (auto it = m.members.rbegin(); it != m.members.rend(); ++it) {
    if (it->first == "a") {
      in.args = std::move(it->second);
      break;
    }
  }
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
