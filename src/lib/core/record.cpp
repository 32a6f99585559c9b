/*
 * Matches a parsed JSON value against a table of fields and returns pointers in table order,
 * whatever order the object used. Array elements are assigned by position, object members by key
 * or alias. The pointers refer into the node passed in, so it must outlive them.
 */
#include "record.hpp"

namespace tirn::json {

namespace {

std::string with(const RecordSpec& spec, const Node& node, std::string message) {
  if (spec.with_pos) message += at(node.end);
  return message;
}

}  // namespace

Error field_error(const RecordSpec& spec, const Node& value, const std::string& message) {
  return Error{with(spec, value, message)};
}

Result<std::vector<const Node*>> match_record(const Node& node, const RecordSpec& spec) {
  std::vector<const Node*> out(spec.fields.size(), nullptr);
  const std::string record = "struct " + std::string(spec.name);
  if (node.kind == Node::Kind::Array) {
    const std::size_t n = node.items.size();
    // For a minimum of 4 and 10 fields, 3 elements fail here, 11 fail below, and 4 to 9 leave the
    // remaining entries null. Required flags are not consulted for arrays.
    if (n < spec.min_array) {
      return Error{with(spec, node,
                        "invalid length " + std::to_string(n) + ", expected " + record + " with " +
                            std::to_string(spec.fields.size()) + " elements")};
    }
    if (n > spec.fields.size()) return Error{with(spec, node, "trailing characters")};
    for (std::size_t i = 0; i < n; ++i) out[i] = &node.items[i];
    return out;
  }
  if (node.kind != Node::Kind::Object) return Error{with(spec, node, invalid_type(node, record))};
  for (const auto& [key, value] : node.members) {
    for (std::size_t f = 0; f < spec.fields.size(); ++f) {
      const auto& field = spec.fields[f];
      // Without the empty-alias test, a member whose key is "" would match any field that has no
      // alias.
      if (key != field.key && (field.alias.empty() || key != field.alias)) continue;
      // Key and alias fill the same slot, so bindHost followed by bind_host is a duplicate too.
      if (out[f]) return Error{with(spec, value, "duplicate field `" + std::string(field.key) + "`")};
      out[f] = &value;
      break;
    }
  }
  for (std::size_t f = 0; f < spec.fields.size(); ++f) {
    if (!out[f] && spec.fields[f].required)
      return Error{with(spec, node, "missing field `" + std::string(spec.fields[f].key) + "`")};
  }
  return out;
}

}  // namespace tirn::json
