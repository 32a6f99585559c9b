#pragma once

// A strict JSON reader that keeps what the generic library drops: duplicate
// object keys, the kind of every number as written, and the position where
// each value ends. Record readers use it to produce messages that name the
// key, the type found, the type expected and, for files, line and column.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace tirn::json {

using Json = nlohmann::ordered_json;

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

struct Node {
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool negative = false;        // Integer: below zero (then `i64` holds it)
  std::uint64_t u64 = 0;        // Integer >= 0
  std::int64_t i64 = 0;         // Integer < 0
  double f64 = 0;               // Float, or an integer too large for 64 bits
  std::string str;              // String value
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in order, duplicates kept
  Pos end;                      // just after the value

  // Last member with this key (generic maps keep the last duplicate).
  const Node* find(std::string_view key) const;
};

// A key and its value. Not a std::pair: clang cannot instantiate a pair of
// a still incomplete Node, and the linters read this header with clang.
struct Member {
  std::string first;
  Node second;
};

// Parses exactly one JSON value surrounded only by whitespace.
Result<Node> parse(std::string_view text);

// How many of the characters `marks` stand outside strings in `text`, counted
// without parsing; it stops once past `stop_after`. A cheap bound on how many
// values a text holds, before anything of it is built.
std::size_t count_outside_strings(std::string_view text, std::string_view marks, std::size_t stop_after);

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "a sequence", "a map" — the "type found" half of a mismatch message.
std::string describe(const Node& node);

std::string at(const Pos& pos);  // " at line L column C"

Json to_json(const Node& node);
Node from_json(const Json& value);

// Typed reads. `expected` names the type in the message ("a string",
// "a boolean", "u32", "struct TirnConfig"); errors carry no position.
Result<std::string> as_string(const Node& node);
Result<bool> as_bool(const Node& node);
Result<std::uint64_t> as_unsigned(const Node& node, std::uint64_t max, std::string_view expected);
Result<std::vector<std::string>> as_string_list(const Node& node);

std::string invalid_type(const Node& node, std::string_view expected);

}  // namespace tirn::json
