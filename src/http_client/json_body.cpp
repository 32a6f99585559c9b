/*
 * Reads the JSON text of a reply into a node tree and puts such a tree into one settled form, with
 * members ordered by key and the last of equal keys kept. The size check comes before the parse,
 * so an oversized reply is refused before any node is built. The settled form is made in two ways,
 * as a value by convert and as text by append_sorted_text. Both sort indexes rather than members
 * and fold equal keys by the same test, so a change to the ordering in one has to be made in the
 * other.
 */
#include "json_body.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <type_traits>
#include <vector>

#include "lib/core/command.hpp"

namespace tirn::http_client {

// The result is an upper bound, not a count: {"a":[1,2]} has one each of '{', ':', '[' and ',',
// which gives 5 for its four values.
std::size_t value_bound(std::string_view text, std::size_t stop_after) {
  // Every value but the first follows a ',' or opens a container ('[' '{')
  // or follows a ':' of a member; counting those outside strings bounds it.
  return 1 + json::count_outside_strings(text, ",[{:", stop_after);
}

Result<json::Node> parse_json(std::string_view text, std::size_t max_values) {
  if (value_bound(text, max_values) > max_values)
    return Error{"reply too large: it holds more than " + std::to_string(max_values) +
                 " values, more than a reply of this service can; it was not read"};
  return json::parse(text);
}

namespace {

// Members in ascending byte order of their keys, the last of equal keys kept;
// appended straight to the object's storage, already in order.
template <class NodeRef>
json::Json convert(NodeRef&& node) {
  using Kind = json::Node::Kind;
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    // The sign picks the field, so a non-negative number above the signed 64-bit range stays an
    // exact integer.
    case Kind::Integer: return node.negative ? json::Json(node.i64) : json::Json(node.u64);
    case Kind::Float: return node.f64;
    case Kind::String: return std::forward<NodeRef>(node).str;
    case Kind::Array: {
      json::Json a = json::Json::array();
      auto& items = a.get_ref<json::Json::array_t&>();
      items.reserve(node.items.size());
      for (auto& item : node.items) {
        // A named item is an lvalue even when the node came as an rvalue, so the move has to be
        // spelled out; a const node takes the copying branch.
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
      // The sort must be stable: equal keys then stay in source order, and the last of a run is
      // the one written last in the text.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return node.members[a].first < node.members[b].first; });
      json::Json o = json::Json::object();
      auto& members = o.get_ref<json::Json::object_t&>();
      members.reserve(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Keys b, a, b give the order 1, 0, 2; member 0 is skipped because member 2 has the same
        // key, leaving a and the second b. The key compared ahead has not been moved from yet,
        // since members are moved only at their own turn.
        if (i + 1 < order.size() && node.members[order[i]].first == node.members[order[i + 1]].first) continue;
        auto& m = node.members[order[i]];
        // The vector's own emplace_back does no key lookup, which is right only because the keys
        // arrive sorted and already unique.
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

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room and its error code is not looked at.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// The generic writer's own shortest form, without a value and a serializer
// made for each number.
void append_float(std::string& out, double v) {
  // JSON has no notation for infinities or NaN, and the library's to_chars accepts finite values
  // only.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char digits[64];
  out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, v));
}

// Member indexes in ascending byte order of their keys, equal keys in their
// order; objects are mostly small, so a stable insertion sort in place.
void sort_members(const std::vector<json::Member>& members, std::size_t* order, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // The strict comparison stops at an equal key, which keeps duplicates in source order. Keys c,
  // a, b go from 0, 1, 2 to 1, 0, 2 and then to 1, 2, 0. The caller provides room for n indexes.
  for (std::size_t i = 1; i < n; ++i) {
    std::size_t at = order[i], j = i;
    for (; j > 0 && members[at].first < members[order[j - 1]].first; --j) order[j] = order[j - 1];
    order[j] = at;
  }
}

}  // namespace

json::Json sorted_json(const json::Node& node) { return convert(node); }
json::Json sorted_json(json::Node&& node) { return convert(std::move(node)); }

void append_sorted_text(std::string& out, const json::Node& node) {
  using Kind = json::Node::Kind;
  switch (node.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += node.boolean ? "true" : "false"; return;
    case Kind::Integer:
      if (node.negative)
        append_integer(out, node.i64);
      else
        append_integer(out, node.u64);
      return;
    case Kind::Float: append_float(out, node.f64); return;
    case Kind::String: append_json_string(out, node.str); return;
    case Kind::Array: {
      out += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i) out += ',';
        append_sorted_text(out, node.items[i]);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      const auto& members = node.members;
      // The comma depends on what was written so far, not on the index, because the first indexes
      // may be skipped as duplicates.
      auto put = [&](const json::Member& m, bool first) {
        if (!first) out += ',';
        append_json_string(out, m.first);
        out += ':';
        append_sorted_text(out, m.second);
      };
      out += '{';
      constexpr std::size_t kSmall = 32;
      std::size_t small[kSmall];
      // Stays empty, and so allocates nothing, unless the object has more than 32 members.
      std::vector<std::size_t> large;
      const std::size_t n = members.size();
      std::size_t* order = small;
      if (n <= kSmall) {
        sort_members(members, order, n);
      } else {
        large.resize(n);
        // Taken after the resize, which may move the storage; the vector must keep its size from
        // here on.
        order = large.data();
        std::iota(order, order + n, 0);
        std::stable_sort(order, order + n,
                         [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
      }
      bool first = true;
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && members[order[i]].first == members[order[i + 1]].first) continue;
        put(members[order[i]], first);
        first = false;
      }
      out += '}';
      return;
    }
  }
}

}  // namespace tirn::http_client
