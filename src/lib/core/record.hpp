#pragma once

// Reading a JSON object or array into the fields of a record, with the
// generic reader's rules: keys matched case-sensitively (plus one alias),
// unknown keys skipped, duplicates refused, the array form in field order.

#include <span>
#include <string_view>
#include <vector>

#include "json_reader.hpp"

namespace tirn::json {

struct FieldSpec {
  std::string_view key;
  std::string_view alias = {};
  bool required = true;
};

struct RecordSpec {
  std::string_view name;  // "TirnConfig": named as "struct TirnConfig"
  std::span<const FieldSpec> fields;
  std::size_t min_array = 0;  // elements the array form must hold
  bool with_pos = false;      // append " at line L column C" (file reads)
};

// One entry per field: the value node, or nullptr when absent.
Result<std::vector<const Node*>> match_record(const Node& node, const RecordSpec& spec);

// A field's own error, with the value's position when `with_pos` is set.
Error field_error(const RecordSpec& spec, const Node& value, const std::string& message);

}  // namespace tirn::json
