/*
 * Parses JSON text into a tree of Node values that remember where they end, converts between that
 * tree and Json, and reads typed values out of nodes. parse runs a one-use recursive-descent
 * Parser whose methods share a single cursor and stop at the first error, which carries its line
 * and column. The as_ functions check a node's kind and word a mismatch through invalid_type and
 * describe, without a position, so the caller has to add one. Integers are held in one of two
 * fields chosen by the negative flag, and code that builds or reads nodes must respect that
 * choice.
 */
#include "json_reader.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace tirn::json {

// Searches from the back so that the last of several equal keys wins, as it does in to_json. The
// pointer refers into this node and lasts as long as its member list is left unchanged.
const Node* Node::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// Begins with a space so that it can be appended directly to a message.
std::string at(const Pos& pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// Bounds the recursion of value, array and object, and with it the stack that hostile or broken
// input can use. The root is at depth 0, so 128 nested containers are accepted and the 129th is
// refused.
constexpr int kMaxDepth = 128;

// Each parsing method starts with the cursor on its first byte and leaves it just behind the last
// one. On failure it returns false with err_ set, and callers must return at once so that the
// first message is kept. The text is held as a view and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Node> run() {
    skip_ws();
    Node root;
    if (!value(root, 0)) return Error{err_};
    skip_ws();
    if (i_ < s_.size()) {
      // Steps over the first extra character so that the reported column is its own: "1 x" fails
      // at column 3.
      advance();
      return Error{"trailing characters" + at(pos())};
    }
    return root;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Bytes consumed on the current line, so 0 at its start and, after a step, the 1-based column of
  // the byte just taken. A two-byte UTF-8 letter counts as two columns.
  std::size_t col_ = 0;
  std::string err_;

  Pos pos() const { return {line_, col_}; }

  // Needs i_ to be inside the text; callers check for the end first. Any code that moves i_
  // without it must keep line_ and col_ in step itself.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }

  // Reports the position of the last consumed byte, so it suits errors found after stepping over
  // the culprit; fail_here is for a byte still ahead.
  bool fail(std::string what) {
    err_ = std::move(what) + at(pos());
    return false;
  }

  // Points at the offending character without consuming it, so a bad line
  // break is reported on its own line.
  bool fail_here(std::string what) {
    err_ = std::move(what) + at(Pos{line_, col_ + 1});
    return false;
  }

  bool eof_fail(const char* what) { return fail(std::string("EOF while parsing ") + what); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
  }

  // Compares byte by byte, so "nul" at the end of the text is an EOF error while "nulx" is
  // reported at the x, column 4. What follows the word is left for the caller to judge.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) return eof_fail("a value");
      if (s_[i_] != c) {
        return fail_here("expected ident");
      }
      advance();
    }
    return true;
  }

  // Dispatches on the first byte; leading white space must already be skipped. The node is filled
  // in place and may be half filled when this returns false.
  bool value(Node& out, int depth) {
    if (i_ >= s_.size()) return eof_fail("a value");
    char c = s_[i_];
    switch (c) {
      case 'n':
        if (!literal("null")) return false;
        out.kind = Node::Kind::Null;
        break;
      case 't':
        if (!literal("true")) return false;
        out.kind = Node::Kind::Bool;
        out.boolean = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        out.kind = Node::Kind::Bool;
        out.boolean = false;
        break;
      case '"':
        out.kind = Node::Kind::String;
        if (!string(out.str)) return false;
        break;
      case '[':
        // Checked before descending; array and object pass depth + 1 to their children.
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        if (!array(out, depth)) return false;
        break;
      case '{':
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        if (!object(out, depth)) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number(out)) return false;
        } else {
          return fail_here("expected value");
        }
    }
    // Taken before any following white space is skipped, so it is the column of the value's last
    // byte: for "12 " it is 2.
    out.end = pos();
    return true;
  }

  // Walks the literal by the JSON grammar first and converts it afterwards, so forms a C reader
  // would take, such as "+1", ".5" or "0x10", do not get through as numbers.
  bool number(Node& out) {
    std::size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      advance();
    }
    if (i_ >= s_.size()) return eof_fail("a value");
    if (s_[i_] == '0') {
      advance();
      // A leading zero must stand alone: "01" fails at column 2, while "0.1" and "0" pass.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
        return fail_here("invalid number");
      }
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    } else {
      return fail_here("invalid number");
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      advance();
      if (i_ >= s_.size()) return eof_fail("a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
        return fail_here("invalid number");
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      advance();
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
      if (i_ >= s_.size()) return eof_fail("a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
        return fail_here("invalid number");
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') advance();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // The literal is already checked: only a value out of range is left to fail.
    if (!is_float) {
      // Negative literals go to i64 and others to u64, so the full range of both types is kept
      // exactly. One that does not fit falls through to the double below: 18446744073709551615 is
      // an Integer, 18446744073709551616 a Float.
      if (neg) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out.kind = Node::Kind::Integer;
          out.negative = true;
          out.i64 = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out.kind = Node::Kind::Integer;
          out.u64 = v;
          return true;
        }
      }
    }
    auto d = read_double(first, last);
    // Reached for a literal such as 1e400, which overflows to infinity.
    if (!d) return fail("number out of range");
    out.kind = Node::Kind::Float;
    out.f64 = *d;
    return true;
  }

  // Whatever the process locale says: GTK sets it from the user's
  // environment, and a decimal comma would stop a locale-aware reader at the
  // dot. The C reader in the "C" locale, not from_chars: not every standard
  // library here reads doubles with it yet. Only a finite value that spans
  // the whole literal counts; an underflow reads as zero or a subnormal.
  static std::optional<double> read_double(const char* first, const char* last) {
    // Created once, on first use, and shared by all later parses; it is kept for the life of the
    // process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (!c_locale) return std::nullopt;
    // strtod_l needs a terminating zero, which a slice of the text does not have.
    const std::string text(first, last);
    char* stop = nullptr;
    double d = strtod_l(text.c_str(), &stop, c_locale);
    if (stop != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
    return d;
  }

  // Splits the code point into groups of six bits behind a lead byte that tells the length: 0x20AC
  // becomes E2 82 AC. Surrogates must be paired or refused before, as string does, since they have
  // no valid UTF-8 form.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return eof_fail("a string");
      char c = s_[i_];
      advance();
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail("invalid escape");
    }
    return true;
  }

  // Appends the decoded text to out, with the cursor on the opening quote at the start and behind
  // the closing one at the end. Bytes from 0x80 up are copied without a UTF-8 check; fs::read_text
  // makes that check for files.
  bool string(std::string& out) {
    advance();  // opening quote
    while (true) {
      if (i_ >= s_.size()) return eof_fail("a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        advance();
        return true;
      }
      // A raw line break or tab inside a string is refused here; it has to be written as an
      // escape.
      if (c < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        // A run of plain bytes at once: no line break can be in it (control
        // characters end it), so only the column moves.
        std::size_t end = i_ + 1;
        // Stops at a quote, a backslash or a control character and leaves it to the next turn of
        // the outer loop.
        while (end < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d == '"' || d == '\\' || d < 0x20) break;
          ++end;
        }
        out.append(s_.data() + i_, end - i_);
        // Moved by hand because the run bypasses advance.
        col_ += end - i_;
        i_ = end;
        continue;
      }
      advance();
      if (i_ >= s_.size()) return eof_fail("a string");
      char e = s_[i_];
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // The second half of a surrogate pair cannot stand first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return fail("unexpected end of hex escape");
            advance();
            advance();
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  // Entered on the opening bracket. After each element a comma or the closing bracket must follow;
  // a text that ends right after a comma is reported by value as a missing value.
  bool array(Node& out, int depth) {
    out.kind = Node::Kind::Array;
    advance();
    skip_ws();
    if (i_ >= s_.size()) return eof_fail("a list");
    if (s_[i_] == ']') {
      advance();
      return true;
    }
    while (true) {
      // Read in place: a finished node moved into the list would be moved again at each growth.
      if (!value(out.items.emplace_back(), depth + 1)) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_fail("a list");
      char c = s_[i_];
      advance();
      if (c == ']') return true;
      if (c != ',') return fail("expected `,` or `]`");
      skip_ws();
      // The comma has promised another element, so a bracket here is an error, reported at the
      // bracket itself.
      if (i_ < s_.size() && s_[i_] == ']') {
        return fail_here("trailing comma");
      }
    }
  }

  bool object(Node& out, int depth) {
    out.kind = Node::Kind::Object;
    advance();
    skip_ws();
    if (i_ >= s_.size()) return eof_fail("an object");
    if (s_[i_] == '}') {
      advance();
      return true;
    }
    while (true) {
      // Catches a text that ends right after a comma, before the key's first byte is read.
      if (i_ >= s_.size()) return eof_fail("an object");
      if (s_[i_] != '"') {
        return fail_here("key must be a string");
      }
      // The reference stays valid while the value is parsed, because nested objects append to
      // their own lists and this one grows again only on the next turn. Repeated keys are all
      // kept, in source order.
      Member& member = out.members.emplace_back();
      if (!string(member.first)) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_fail("an object");
      if (s_[i_] != ':') {
        return fail_here("expected `:`");
      }
      advance();
      skip_ws();
      if (!value(member.second, depth + 1)) return false;
      skip_ws();
      if (i_ >= s_.size()) return eof_fail("an object");
      char c = s_[i_];
      advance();
      if (c == '}') return true;
      if (c != ',') return fail("expected `,` or `}`");
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        return fail_here("trailing comma");
      }
    }
  }
};

// Borrows the number format of Json, which keeps a float recognisable: 2.0 is written as "2.0",
// not "2".
std::string format_float(double d) {
  Json j = d;
  return j.dump();
}

}  // namespace

Result<Node> parse(std::string_view text) { return Parser(text).run(); }

// A cheap scan that does not validate the text. Counting ends once stop_after is exceeded, so a
// result of stop_after + 1 means "more than allowed", not an exact count. In {"a,b":[1,2]} the
// mark "," counts once, since the first comma is inside a string.
std::size_t count_outside_strings(std::string_view text, std::string_view marks, std::size_t stop_after) {
  std::size_t n = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size() && n <= stop_after; ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped byte too, so that an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (marks.find(c) != std::string_view::npos)
      ++n;
  }
  return n;
}

// Words a value for error messages: scalars with their content, containers by kind alone, so that
// a large list does not flood the message.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Kind::Integer:
      return "integer `" + (node.negative ? std::to_string(node.i64) : std::to_string(node.u64)) + "`";
    case Node::Kind::Float: return "floating point `" + format_float(node.f64) + "`";
    // Dumping adds the quotes and escapes; the replace handler keeps bytes that are not UTF-8 from
    // throwing while an error is being worded.
    case Node::Kind::String: return "string " + Json(node.str).dump(-1, ' ', false, Json::error_handler_t::replace);
    case Node::Kind::Array: return "a sequence";
    case Node::Kind::Object: return "a map";
  }
  return "a value";
}

// A number 5 where text is wanted gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const Node& node, std::string_view expected) {
  return "invalid type: " + describe(node) + ", expected " + std::string(expected);
}

// Positions are lost on the way, so errors that need a line and column must be raised on the Node
// before.
Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return node.boolean;
    case Node::Kind::Integer: return node.negative ? Json(node.i64) : Json(node.u64);
    case Node::Kind::Float: return node.f64;
    case Node::Kind::String: return node.str;
    case Node::Kind::Array: {
      Json a = Json::array();
      for (const auto& item : node.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::Object: {
      Json o = Json::object();
      // Assignment overwrites, so the last of several equal keys remains, in agreement with find.
      for (const auto& [k, v] : node.members) o[k] = to_json(v);
      return o;
    }
  }
  return nullptr;
}

// The reverse of to_json. There is no source text, so the end positions keep their default and
// messages about these nodes should not quote them.
Node from_json(const Json& value) {
  Node n;
  switch (value.type()) {
    case Json::value_t::null: n.kind = Node::Kind::Null; break;
    case Json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = value.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      n.kind = Node::Kind::Integer;
      n.u64 = value.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      auto v = value.get<std::int64_t>();
      n.kind = Node::Kind::Integer;
      // A signed value may still be zero or more; it goes to u64 because readers look there
      // whenever negative is false.
      if (v < 0) {
        n.negative = true;
        n.i64 = v;
      } else {
        n.u64 = static_cast<std::uint64_t>(v);
      }
      break;
    }
    case Json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.f64 = value.get<double>();
      break;
    case Json::value_t::string:
      n.kind = Node::Kind::String;
      n.str = value.get<std::string>();
      break;
    case Json::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : value) n.items.push_back(from_json(item));
      break;
    case Json::value_t::object:
      n.kind = Node::Kind::Object;
      for (const auto& [k, v] : value.items()) n.members.push_back(Member{k, from_json(v)});
      break;
    // Json kinds without a JSON text form, such as binary, become null.
    default: n.kind = Node::Kind::Null; break;
  }
  return n;
}

// Does not convert: a number or null is an error, not a text. The result is a copy, so the node
// stays usable.
Result<std::string> as_string(const Node& node) {
  if (node.kind != Node::Kind::String) return Error{invalid_type(node, "a string")};
  return node.str;
}

// Just true and false are accepted; 0, 1 or the text "true" are type errors.
Result<bool> as_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool) return Error{invalid_type(node, "a boolean")};
  return node.boolean;
}

// Accepts 0 to max inclusive. A float is a type error even when whole, such as 5.0, while an
// integer outside the range is an invalid value: with max 65535, 65536 is refused with its number
// in the message.
Result<std::uint64_t> as_unsigned(const Node& node, std::uint64_t max, std::string_view expected) {
  if (node.kind != Node::Kind::Integer) return Error{invalid_type(node, expected)};
  // The sign is tested first, because u64 is not set for a negative number.
  if (node.negative || node.u64 > max)
    return Error{"invalid value: " + describe(node) + ", expected " + std::string(expected)};
  return node.u64;
}

// The first element that is not a string fails the whole list, with a message about that element
// but not its index. An empty array gives an empty list.
Result<std::vector<std::string>> as_string_list(const Node& node) {
  if (node.kind != Node::Kind::Array) return Error{invalid_type(node, "a sequence")};
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    auto s = as_string(item);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace tirn::json
