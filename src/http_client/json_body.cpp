#include "json_body.hpp"

#include <algorithm>
#include <map>

namespace tirn::http_client {

Result<json::Node> parse_json(std::string_view text) { return json::parse(text); }

json::Json sorted_json(const json::Node& node) {
  using Kind = json::Node::Kind;
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    case Kind::Integer: return node.negative ? json::Json(node.i64) : json::Json(node.u64);
    case Kind::Float: return node.f64;
    case Kind::String: return node.str;
    case Kind::Array: {
      json::Json a = json::Json::array();
      for (const auto& item : node.items) a.push_back(sorted_json(item));
      return a;
    }
    case Kind::Object: {
      // Later duplicates replace earlier ones; std::map orders by bytes.
      std::map<std::string_view, const json::Node*> members;
      for (const auto& [k, v] : node.members) members[k] = &v;
      json::Json o = json::Json::object();
      for (const auto& [k, v] : members) o[std::string(k)] = sorted_json(*v);
      return o;
    }
  }
  return nullptr;
}

}  // namespace tirn::http_client
