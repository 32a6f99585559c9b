/*
 * Turns JSON from the page into typed records, and records back into JSON text for the tool or the
 * page. Reading a record is split in two: read_strict walks the node and enforces the key rules,
 * while a callback supplied by each reader stores the value for a key index. The key arrays tie
 * names to those indexes. The first error stops the reading and travels up as text, so no
 * half-filled record is returned.
 */
#include "cli_config_payloads.hpp"

#include <array>
#include <functional>
#include <span>
#include <string_view>

namespace tirn::cli_config {

namespace {

using json::Node;

// A record read the strict way: keys in the order met, an unknown key or a
// value of the wrong type fails at once, missing keys are named afterwards.
struct StrictRecord {
  // Appears only in error messages, after the word "struct".
  std::string_view name;
  // A key's position is the index handed to read and also its place in the array form, so
  // reordering keys means reordering the callback's cases. The span does not own the keys; they
  // must outlive the record.
  std::span<const std::string_view> keys;
  // Reads field `index` from `value`; an error names what was wrong.
  std::function<Status(std::size_t index, const Node& value)> read;
};

// The wording depends on the count: one key gives `a`, two give `a` or `b`, and three or more give
// one of `a`, `b`, `c`.
std::string expected_keys(std::span<const std::string_view> keys) {
  auto quoted = [&](std::size_t i) {
    std::string q(1, '`');
    q.append(keys[i]);
    q.push_back('`');
    return q;
  };
  if (keys.size() == 1) return quoted(0);
  if (keys.size() == 2) return quoted(0) + " or " + quoted(1);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + quoted(i);
  return out;
}

// In an object, problems surface in document order and missing keys come last. A product line of
// {"name":"x","color":"y"} fails on the unknown color, although product_line_id is missing too.
Status read_strict(const Node& node, const StrictRecord& rec) {
  const std::string record = "struct " + std::string(rec.name);
  const std::size_t n = rec.keys.size();
  if (node.kind == Node::Kind::Array) {
    // The array form has no names to check, so its length must match exactly. Three items for a
    // product line give "invalid length 3, expected struct ProductLinePayload with 4 elements".
    if (node.items.size() != n)
      return Error{"invalid length " + std::to_string(node.items.size()) + ", expected " + record + " with " +
                   std::to_string(n) + " elements"};
    for (std::size_t i = 0; i < n; ++i)
      if (auto s = rec.read(i, node.items[i]); !s) return s;
    return ok_status();
  }
  // Null lands here as well, along with strings, numbers and booleans.
  if (node.kind != Node::Kind::Object) return Error{json::invalid_type(node, record)};
  std::vector<bool> seen(n, false);
  for (const auto& [key, value] : node.members) {
    std::size_t i = 0;
    while (i < n && rec.keys[i] != key) ++i;
    // The search ran off the end, so no key matched. This check must come before i is used as an
    // index into seen.
    if (i == n) return Error{"unknown field `" + key + "`, expected " + expected_keys(rec.keys)};
    // Tested before the value is read, so a repeated key is refused even if both values are equal,
    // and the second never overwrites the first.
    if (seen[i]) return Error{"duplicate field `" + key + "`"};
    seen[i] = true;
    if (auto s = rec.read(i, value); !s) return s;
  }
  // Reports only the first gap, in the order of the key list and not that of the document.
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i]) return Error{"missing field `" + std::string(rec.keys[i]) + "`"};
  return ok_status();
}

// These overloads let each case in the readers below pick the right conversion from the field's
// own type. The target is assigned only after the conversion succeeds.
Status read_into(std::string& out, const Node& value) {
  auto s = json::as_string(value);
  if (!s) return s.error();
  out = std::move(*s);
  return ok_status();
}

Status read_into(std::vector<std::string>& out, const Node& value) {
  auto s = json::as_string_list(value);
  if (!s) return s.error();
  out = std::move(*s);
  return ok_status();
}

// Both arrays must stay in step with the switch statements that consume their indexes; a swapped
// pair of string keys would compile and silently store values in the wrong fields.
constexpr std::array<std::string_view, 4> kProductKeys{"product_line_id", "name", "models", "hs_code"};
constexpr std::array<std::string_view, 8> kBusinessKeys{"company_name_zh",      "company_name_en",      "brand_short",
                                                        "business_description", "advantages",           "product_lines",
                                                        "target_regions",       "target_customer_types"};

// The callback writes into p by reference, which works because read_strict finishes before p is
// returned. The default case is index 3, the only one left, as read_strict passes indexes below
// the key count.
Result<ProductLinePayload> read_product_line(const Node& node) {
  ProductLinePayload p;
  StrictRecord rec{"ProductLinePayload", kProductKeys, [&](std::size_t i, const Node& v) -> Status {
                     switch (i) {
                       case 0: return read_into(p.product_line_id, v);
                       case 1: return read_into(p.name, v);
                       case 2: return read_into(p.models, v);
                       default: return read_into(p.hs_code, v);
                     }
                   }};
  if (auto s = read_strict(node, rec); !s) return s.error();
  return p;
}

// An empty array is accepted and gives no product lines. On an error out keeps the lines read so
// far, which does no harm here because the caller then returns the error and drops the whole
// record.
Status read_product_lines(std::vector<ProductLinePayload>& out, const Node& value) {
  if (value.kind != Node::Kind::Array) return Error{json::invalid_type(value, "a sequence")};
  out.clear();
  for (const auto& item : value.items) {
    auto line = read_product_line(item);
    if (!line) return line.error();
    out.push_back(std::move(*line));
  }
  return ok_status();
}

}  // namespace

json::Json to_json(const TirnCliForm& f) {
  json::Json j = json::Json::object();
  j["found"] = f.found;
  // The path key is present either way, with null standing for no path.
  j["path"] = f.path ? json::Json(*f.path) : json::Json(nullptr);
  j["form"] = f.form;
  return j;
}

// A value that is not a string gives a type error, while a wrong string such as "Enable" gives the
// unknown variant error.
Result<SkillAction> read_skill_action(const Node& node) {
  if (node.kind != Node::Kind::String) return Error{json::invalid_type(node, "enum SkillAction")};
  if (node.str == "enable") return SkillAction::Enable;
  if (node.str == "disable") return SkillAction::Disable;
  return Error{"unknown variant `" + node.str + "`, expected `enable` or `disable`"};
}

std::string skill_action_word(SkillAction action) { return action == SkillAction::Enable ? "enable" : "disable"; }

// Works like read_product_line with one nested level: index 5 hands its value to
// read_product_lines. An error from inside a product line is passed up as it is, without saying
// which line it came from.
Result<BusinessInfoPayload> read_business_payload(const Node& node) {
  BusinessInfoPayload b;
  StrictRecord rec{"BusinessInfoPayload", kBusinessKeys, [&](std::size_t i, const Node& v) -> Status {
                     switch (i) {
                       case 0: return read_into(b.company_name_zh, v);
                       case 1: return read_into(b.company_name_en, v);
                       case 2: return read_into(b.brand_short, v);
                       case 3: return read_into(b.business_description, v);
                       case 4: return read_into(b.advantages, v);
                       case 5: return read_product_lines(b.product_lines, v);
                       case 6: return read_into(b.target_regions, v);
                       default: return read_into(b.target_customer_types, v);
                     }
                   }};
  if (auto s = read_strict(node, rec); !s) return s.error();
  return b;
}

// The key names are spelled out again here, separately from the arrays used for reading, so
// renaming a key means changing both places. Empty lists are written as [] and not left out.
Result<std::string> business_payload_text(const BusinessInfoPayload& b) {
  json::Json lines = json::Json::array();
  for (const auto& p : b.product_lines) {
    json::Json line = json::Json::object();
    line["product_line_id"] = p.product_line_id;
    line["name"] = p.name;
    line["models"] = p.models;
    line["hs_code"] = p.hs_code;
    lines.push_back(std::move(line));
  }
  json::Json j = json::Json::object();
  j["company_name_zh"] = b.company_name_zh;
  j["company_name_en"] = b.company_name_en;
  j["brand_short"] = b.brand_short;
  j["business_description"] = b.business_description;
  j["advantages"] = b.advantages;
  j["product_lines"] = std::move(lines);
  j["target_regions"] = b.target_regions;
  j["target_customer_types"] = b.target_customer_types;
  try {
    // Strict: text that is not UTF-8 is refused rather than altered.
    return j.dump();
  } catch (const json::Json::exception& e) {
    return Error{e.what()};
  }
}

// Text that is not valid UTF-8 has its bad bytes replaced with U+FFFD instead of causing an error,
// unlike in business_payload_text, so callers get a plain string and have no failure to handle.
std::string template_data_text(const std::string& subject, const std::string& body) {
  json::Json j = json::Json::object();
  j["body"] = body;
  j["subject"] = subject;
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace tirn::cli_config
