/*
 * Follows JSON from text to command arguments: parse builds a Node tree or an error with line and
 * column, match_record fits a Node to a list of named fields, and Args reads typed values from an
 * object by key. Cases sit in tables run by one loop, and the input is usually streamed into the
 * assertion so that a failure names its row. Error texts are mainly compared whole, so a changed
 * word or column breaks a test. parse and match_record return a result to be checked with ok()
 * before it is dereferenced, while Args throws ArgError.
 */
#include "lib/core/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>

#include "lib/core/args.hpp"
#include "lib/core/record.hpp"
#include "lib/core/command.hpp"
#include "support/decimal_comma.hpp"

namespace tirn::json {
namespace {

TEST(JsonReader, ParseErrorsCarryPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.message) << c.text;
  }
}

TEST(JsonReader, KeepsDuplicatesNumbersAndUnicode) {
  auto r = parse(R"({"a":1,"a":-2,"b":1.5,"c":"\u4e2d\ud83d\ude00","d":18446744073709551615})");
  ASSERT_TRUE(r.ok()) << r.message();
  // Both a members stay in the tree, which makes five. They collapse only on lookup and in
  // to_json, where -2 replaces 1.
  ASSERT_EQ(r->members.size(), 5u);
  EXPECT_EQ(r->find("a")->i64, -2);  // the last duplicate wins a lookup
  EXPECT_EQ(r->find("b")->kind, Node::Kind::Float);
  EXPECT_EQ(r->find("c")->str, "中😀");
  EXPECT_EQ(r->find("d")->u64, 18446744073709551615ull);
  EXPECT_EQ(to_json(*r).dump(), R"({"a":-2,"b":1.5,"c":"中😀","d":18446744073709551615})");
}

// Integers while they fit 64 bits, else the nearest double; a double out of
// range is refused, one below the smallest rounds as the C reader does.
TEST(JsonReader, NumbersAtTheirLimits) {
  struct Case {
    const char* text;
    Node::Kind kind;
    bool negative;
    std::uint64_t u64;
    std::int64_t i64;
    double f64;
  };
  // A row fills the one value field that its kind uses and the others must stay zero: u64 for an
  // integer without a minus, i64 for one with it, f64 for a float. The negative flag belongs to
  // integers, so it stays false for -2.5E+3, and for -0 it is all that keeps the sign. One step
  // past either integer limit, such as 18446744073709551616, turns the value into a Float.
  const Case cases[] = {
      {"0", Node::Kind::Integer, false, 0, 0, 0},
      {"-0", Node::Kind::Integer, true, 0, 0, 0},
      {"18446744073709551615", Node::Kind::Integer, false, 18446744073709551615ull, 0, 0},
      {"18446744073709551616", Node::Kind::Float, false, 0, 0, 18446744073709551616.0},
      {"-9223372036854775808", Node::Kind::Integer, true, 0, INT64_MIN, 0},
      {"-9223372036854775809", Node::Kind::Float, false, 0, 0, -9223372036854775809.0},
      {"0.1", Node::Kind::Float, false, 0, 0, 0.1},
      {"-2.5E+3", Node::Kind::Float, false, 0, 0, -2500},
      {"1e0", Node::Kind::Float, false, 0, 0, 1},
      {"123456789.123456789", Node::Kind::Float, false, 0, 0, 123456789.123456789},
      {"1.7976931348623157e308", Node::Kind::Float, false, 0, 0, 1.7976931348623157e308},
      {"4.9e-324", Node::Kind::Float, false, 0, 0, 4.9e-324},
      {"1e-400", Node::Kind::Float, false, 0, 0, 0},
      {"-1e-400", Node::Kind::Float, false, 0, 0, -0.0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_EQ(r->negative, c.negative) << c.text;
    EXPECT_EQ(r->u64, c.u64) << c.text;
    EXPECT_EQ(r->i64, c.i64) << c.text;
    EXPECT_EQ(r->f64, c.f64) << c.text;
    // 0.0 == -0.0 holds, so the comparison above can't tell whether -1e-400 kept its sign; signbit
    // can.
    EXPECT_EQ(std::signbit(r->f64), std::signbit(c.f64)) << c.text;
  }
  for (const char* text : {"1e400", "-1e400", "[1,2e999]"}) {
    auto r = parse(text);
    ASSERT_FALSE(r.ok()) << text;
    // rfind with start 0 matches only at the front, which makes this a prefix test that leaves the
    // column open.
    EXPECT_EQ(r.message().rfind("number out of range at line 1 column ", 0), 0u) << r.message();
  }
}

// GTK's start-up sets LC_NUMERIC from the user's environment; numbers are
// read and written with a dot whatever it says, and a number ends where the
// JSON literal ends.
TEST(JsonReader, NumbersIgnoreADecimalCommaLocale) {
  test::DecimalCommaLocale comma;
  // Without a comma locale in force the rest would pass and prove nothing, so the test stops here.
  ASSERT_TRUE(comma.active()) << "no decimal-comma locale could be made";
  struct Case {
    const char* text;
    double value;
    const char* written;
  };
  // A float is written with a decimal part even when it is whole, so -2.5E+3 comes back as -2500.0
  // and reads as a Float again.
  const Case cases[] = {
      {"96.9", 96.9, "96.9"},
      {"0.75", 0.75, "0.75"},
      {"-2.5E+3", -2500, "-2500.0"},
      {"1e-400", 0, "0.0"},
      {"123456789.125", 123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    auto r = parse(std::string("{\"w\":") + c.text + "}");
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
    const Node* w = r->find("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, Node::Kind::Float) << c.text;
    EXPECT_EQ(w->f64, c.value) << c.text;
    EXPECT_EQ(dump(to_json(*r)), std::string("{\"w\":") + c.written + "}") << c.text;
  }
  // A comma is never part of a number, whatever the locale writes.
  for (const char* text : {"1,5", "[1,5]x"}) {
    auto r = parse(text);
    ASSERT_FALSE(r.ok()) << text;
  }
  // Inside a list the comma separates items: [1,5] is 1 and 5, not one and a half.
  auto list = parse("[1,5]");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->items.size(), 2u);
}

TEST(JsonReader, DescribesFoundTypes) {
  struct Case {
    const char* text;
    const char* described;
  };
  // Scalars are described with their value, and strings are quoted and escaped again, while null,
  // lists and objects give only their kind.
  const Case cases[] = {
      {"5", "integer `5`"},       {"-5", "integer `-5`"}, {"1.5", "floating point `1.5`"},
      {"true", "boolean `true`"}, {"null", "null"},       {"\"x\\\"\"", "string \"x\\\"\""},
      {"[]", "a sequence"},       {"{}", "a map"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(describe(*r), c.described);
  }
}

TEST(JsonReader, DeepNestingIsRefusedNotACrash) {
  // The brackets are never closed, so a reader without a depth limit would either exhaust the
  // stack or report EOF. Finding "recursion limit" shows that the limit stopped it first.
  std::string deep(100000, '[');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("recursion limit"), std::string::npos);
}

// Each entry holds a name, an optional second spelling and whether the field is required, so gamma
// may be absent.
constexpr std::array<FieldSpec, 3> kFields{{{"alpha", "alpha_key"}, {"beta"}, {"gamma", {}, false}}};

TEST(RecordReader, MatchesObjectAndArrayForms) {
  RecordSpec spec{"Sample", kFields, 2, true};
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Arrays fill the fields in order, so [1,2] leaves out gamma and [1] lacks beta. Unknown keys
  // are ignored, but surplus array items are refused. An error uses the main name even if the
  // input used the second spelling, and a duplicate is reported where its value ends: the second 1
  // is character 24.
  const Case cases[] = {
      {R"({"alpha":1,"beta":2})", nullptr},
      {R"({"alpha_key":1,"beta":2,"other":[1,2]})", nullptr},
      {R"({"alpha":1})", "missing field `beta` at line 1 column 11"},
      {R"({"alpha":1,"alpha_key":1,"beta":2})", "duplicate field `alpha` at line 1 column 24"},
      {R"([1,2])", nullptr},
      {R"([1,2,3])", nullptr},
      {R"([1])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 3"},
      {R"([1,2,3,4])", "trailing characters at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto node = parse(c.text);
    ASSERT_TRUE(node.ok());
    // Only the Node is passed, not the text, so the columns in these errors come from positions
    // kept in the tree.
    auto r = match_record(*node, spec);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.message());
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.error) << c.text;
    }
  }
}

TEST(Args, ReadsKindsAndReportsMismatches) {
  auto node = parse(R"({"s":"","n":5,"b":true,"l":["a","b"],"z":null,"big":4294967296,"neg":-1,"f":1.5})");
  ASSERT_TRUE(node.ok());
  Args a("cmd", *node);
  EXPECT_EQ(a.text("s"), "");
  EXPECT_EQ(a.u32("n"), 5u);
  EXPECT_TRUE(a.boolean("b"));
  EXPECT_EQ(a.texts("l"), (std::vector<std::string>{"a", "b"}));
  // For an optional read, null and an absent key are the same.
  EXPECT_FALSE(a.opt_text("z").has_value());
  EXPECT_FALSE(a.opt_text("missing").has_value());
  EXPECT_TRUE(a.any("z").is_null());

  struct Case {
    std::function<void()> read;
    const char* key;
    const char* detail;
  };
  // A wrong kind is an "invalid type", while an integer outside the range is an "invalid value":
  // 4294967296 is 2^32, one more than u32 holds. Being optional doesn't excuse a wrong kind, as
  // opt_u32 on 1.5 shows.
  const Case cases[] = {
      {[&] { (void)a.text("n"); }, "n", "invalid type: integer `5`, expected a string"},
      {[&] { (void)a.text("z"); }, "z", "invalid type: null, expected a string"},
      {[&] { (void)a.text("gone"); }, "gone", "command cmd missing required key gone"},
      {[&] { (void)a.u32("big"); }, "big", "invalid value: integer `4294967296`, expected u32"},
      {[&] { (void)a.u32("neg"); }, "neg", "invalid value: integer `-1`, expected u32"},
      {[&] { (void)a.opt_u32("f"); }, "f", "invalid type: floating point `1.5`, expected u32"},
      {[&] { (void)a.boolean("s"); }, "s", "invalid type: string \"\", expected a boolean"},
      {[&] { (void)a.texts("s"); }, "s", "invalid type: string \"\", expected a sequence"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // ADD_FAILURE records the miss and lets the remaining rows run, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no error for " << c.key;
    } catch (const ArgError& e) {
      EXPECT_EQ(e.key, c.key);
      EXPECT_EQ(e.detail, c.detail);
    }
  }
}

TEST(Args, BytesPayloadFailsEveryKey) {
  // An optional read of an absent key normally gives nullopt, but with a bytes payload there are
  // no keys to look in, so even opt_text must throw.
  Args a = Args::bytes("load_x");
  try {
    (void)a.opt_text("token");
    FAIL();
  } catch (const ArgError& e) {
    EXPECT_EQ(invalid_args_text("load_x", e),
              "invalid args `token` for command `load_x`: command load_x expected a value for key token but the IPC "
              "call used a bytes payload");
  }
}

}  // namespace
}  // namespace tirn::json
