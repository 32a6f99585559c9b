#pragma once

// Records the configuration commands read from the page or send to it: the
// machine form, the skill action, and the business profile that travels to
// the tool as compact JSON.

#include <optional>
#include <string>
#include <vector>

#include "lib/core/json_reader.hpp"
#include "lib/core/result.hpp"

namespace tirn::cli_config {

struct TirnCliForm {
  bool found = false;
  std::optional<std::string> path;
  std::string form;  // "controller" or "desktop"
};
json::Json to_json(const TirnCliForm& form);

enum class SkillAction { Enable, Disable };
// Exactly "enable" or "disable", byte for byte.
Result<SkillAction> read_skill_action(const json::Node& node);
std::string skill_action_word(SkillAction action);

struct ProductLinePayload {
  std::string product_line_id;
  std::string name;
  std::vector<std::string> models;
  std::string hs_code;
};

struct BusinessInfoPayload {
  std::string company_name_zh;
  std::string company_name_en;
  std::string brand_short;
  std::string business_description;
  std::vector<std::string> advantages;
  std::vector<ProductLinePayload> product_lines;
  std::vector<std::string> target_regions;
  std::vector<std::string> target_customer_types;
};

// Every key required, none null, unknown keys refused at both levels; the
// positional array form is accepted too.
Result<BusinessInfoPayload> read_business_payload(const json::Node& node);
// Compact JSON, keys in field order, UTF-8 unescaped; fails only on text
// that cannot be written as JSON.
Result<std::string> business_payload_text(const BusinessInfoPayload& payload);

// {"body":…,"subject":…}, compact.
std::string template_data_text(const std::string& subject, const std::string& body);

}  // namespace tirn::cli_config
