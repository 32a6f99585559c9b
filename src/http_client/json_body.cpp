#include "json_body.hpp"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <vector>

namespace tirn::http_client {

Result<json::Node> parse_json(std::string_view text) { return json::parse(text); }

namespace {

// Members in ascending byte order of their keys, the last of equal keys kept;
// appended straight to the object's storage, already in order.
template <class NodeRef>
json::Json convert(NodeRef&& node) {
  using Kind = json::Node::Kind;
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    case Kind::Integer: return node.negative ? json::Json(node.i64) : json::Json(node.u64);
    case Kind::Float: return node.f64;
    case Kind::String: return std::forward<NodeRef>(node).str;
    case Kind::Array: {
      json::Json a = json::Json::array();
      auto& items = a.get_ref<json::Json::array_t&>();
      items.reserve(node.items.size());
      for (auto& item : node.items) {
        if constexpr (std::is_rvalue_reference_v<NodeRef&&>)
          items.push_back(convert(std::move(item)));
        else
          items.push_back(convert(item));
      }
      return a;
    }
    case Kind::Object: {
      std::vector<std::size_t> order(node.members.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return node.members[a].first < node.members[b].first; });
      json::Json o = json::Json::object();
      auto& members = o.get_ref<json::Json::object_t&>();
      members.reserve(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && node.members[order[i]].first == node.members[order[i + 1]].first) continue;
        auto& m = node.members[order[i]];
        if constexpr (std::is_rvalue_reference_v<NodeRef&&>)
          members.std::vector<json::Json::object_t::value_type>::emplace_back(std::move(m.first),
                                                                              convert(std::move(m.second)));
        else
          members.std::vector<json::Json::object_t::value_type>::emplace_back(m.first, convert(m.second));
      }
      return o;
    }
  }
  return nullptr;
}

}  // namespace

json::Json sorted_json(const json::Node& node) { return convert(node); }
json::Json sorted_json(json::Node&& node) { return convert(std::move(node)); }

}  // namespace tirn::http_client
