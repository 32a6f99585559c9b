#pragma once

// Reading JSON response bodies: the strict reader with its depth limit, and
// the writer's forms the services' replies use (members in ascending byte
// order of their keys, the last of duplicate keys kept).

#include <string>
#include <string_view>

#include "lib/core/json_reader.hpp"

namespace tirn::http_client {

// Parses the text; the error is the reader's message.
Result<json::Node> parse_json(std::string_view text);

// The value with every object's members sorted by key, duplicates folded to
// the last one, as a generic JSON writer holds it.
json::Json sorted_json(const json::Node& node);
// The same, taking the strings out of `node`.
json::Json sorted_json(json::Node&& node);
// That value's compact text, as dump(sorted_json(node)) writes it, appended
// to `out` without building the value first.
void append_sorted_text(std::string& out, const json::Node& node);

}  // namespace tirn::http_client
