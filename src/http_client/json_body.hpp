#pragma once

// Reading JSON response bodies: the strict reader with its depth limit, and
// the writer's forms the services' replies use (members in ascending byte
// order of their keys, the last of duplicate keys kept).

#include <string>
#include <string_view>

#include "lib/core/json_reader.hpp"

namespace tirn::http_client {

// Values one reply may hold. Each parsed value costs some hundred bytes, so a
// reply of tiny values would cost many times its size; this keeps one reply
// within tens of MB, far above what any service sends.
inline constexpr std::size_t kMaxReplyValues = 200000;

// At least as many as the values in the JSON text (counts separators and
// openings outside strings); cheap, and it stops once past `stop_after`.
std::size_t value_bound(std::string_view text, std::size_t stop_after);

// Parses the text; the error is the reader's message, or that the reply
// holds more than `max_values` values (it is then not parsed at all).
Result<json::Node> parse_json(std::string_view text, std::size_t max_values = kMaxReplyValues);

// The value with every object's members sorted by key, duplicates folded to
// the last one, as a generic JSON writer holds it.
json::Json sorted_json(const json::Node& node);
// The same, taking the strings out of `node`.
json::Json sorted_json(json::Node&& node);
// That value's compact text, as dump(sorted_json(node)) writes it, appended
// to `out` without building the value first.
void append_sorted_text(std::string& out, const json::Node& node);

}  // namespace tirn::http_client
